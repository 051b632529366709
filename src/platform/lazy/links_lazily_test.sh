#!/bin/sh
# The program neither loads libcurl, libarchive or libdw at start nor exports the functions that
# forward to them (the loaded library would bind its own calls to them).
bin=${1:?usage: links_lazily_test.sh PROGRAM}
status=0
if ldd "$bin" | grep -E 'lib(curl|archive|dw)[.-]'; then
  echo "FAIL: $bin loads libcurl, libarchive or libdw at start" >&2
  status=1
fi
if nm -D --defined-only "$bin" | grep -E ' (curl|archive|dwfl|dwarf)_'; then
  echo "FAIL: $bin exports forwarders of libcurl, libarchive or libdw" >&2
  status=1
fi
exit "$status"
