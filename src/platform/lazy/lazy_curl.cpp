// The libcurl functions zandrel calls, forwarded to libcurl.so.4 loaded on first use. A call that
// needs the library when it cannot be loaded throws "unable to load libcurl: <reason>"; the
// release functions then do nothing, as there is nothing to release.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "platform/lazy/lazy_libraries.hpp"

namespace zandrel::platform {

const LazyLibrary& Libcurl() {
  static const LazyLibrary library("libcurl", "libcurl.so.4");
  return library;
}

}  // namespace zandrel::platform

using zandrel::platform::Libcurl;

// The real function, resolved once.
#define ZANDREL_REAL(name) \
  static const auto real = zandrel::platform::Require<decltype(&::name)>(Libcurl(), #name)
#define ZANDREL_REAL_OR_NULL(name) static const auto real = Libcurl().Find<decltype(&::name)>(#name)

extern "C" {

CURLcode curl_global_init(long flags) {
  ZANDREL_REAL(curl_global_init);
  return real(flags);
}

CURL* curl_easy_init(void) {
  ZANDREL_REAL(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* curl) {
  ZANDREL_REAL_OR_NULL(curl_easy_cleanup);
  if (real != nullptr) real(curl);
}

void curl_easy_reset(CURL* curl) {
  ZANDREL_REAL(curl_easy_reset);
  real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  ZANDREL_REAL(curl_easy_perform);
  return real(curl);
}

// The one variadic argument is read with the type that the option number's range stands for.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  ZANDREL_REAL(curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = real(curl, option, va_arg(args, void*));  // objects, strings, lists
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = real(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real(curl, option, va_arg(args, curl_off_t));
  } else {
    code = real(curl, option, va_arg(args, void*));  // struct curl_blob*
  }
  va_end(args);
  return code;
}

// Every piece of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  ZANDREL_REAL(curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  ZANDREL_REAL_OR_NULL(curl_easy_strerror);
  return real != nullptr ? real(code) : Libcurl().Error().c_str();
}

CURLM* curl_multi_init(void) {
  ZANDREL_REAL(curl_multi_init);
  return real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  ZANDREL_REAL_OR_NULL(curl_multi_cleanup);
  return real != nullptr ? real(multi) : CURLM_OK;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  ZANDREL_REAL(curl_multi_add_handle);
  return real(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  ZANDREL_REAL(curl_multi_remove_handle);
  return real(multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running_handles) {
  ZANDREL_REAL(curl_multi_perform);
  return real(multi, running_handles);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  ZANDREL_REAL(curl_multi_poll);
  return real(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  ZANDREL_REAL(curl_multi_info_read);
  return real(multi, msgs_in_queue);
}

const char* curl_multi_strerror(CURLMcode code) {
  ZANDREL_REAL_OR_NULL(curl_multi_strerror);
  return real != nullptr ? real(code) : Libcurl().Error().c_str();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  ZANDREL_REAL(curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
  ZANDREL_REAL_OR_NULL(curl_slist_free_all);
  if (real != nullptr) real(list);
}

}  // extern "C"
