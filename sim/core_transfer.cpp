// Transfer URLs: chunked uploads, each chunk one PUT with "Content-Range: bytes S - E / T" (or
// without the blanks), E being the offset just past the chunk's last byte, so E - S is the
// chunk's length (a range that names one byte less answers 416). Chunks must be contiguous; an
// accepted chunk sent again is acknowledged and ignored, one with the same start but other
// bytes or another length answers 409.
#include <charconv>
#include <functional>

#include "modules.hpp"

namespace zandrel::sim {
namespace {

struct Range {
  int64_t start = 0, end = 0, total = 0;  // end exclusive
};

// Parses "bytes S - E / T" (blanks optional). `inclusive` tells which end form was used:
// decided by the body length the caller sees, so both are returned.
bool ParseRange(const std::string& text, Range& r, int64_t& raw_end) {
  std::string s;
  for (char c : text) {
    if (c != ' ') s += c;
  }
  if (s.rfind("bytes", 0) != 0) return false;
  s = s.substr(5);
  auto dash = s.find('-');
  auto slash = s.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
  auto num = [](const std::string& t, int64_t& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size() && out >= 0;
  };
  if (!num(s.substr(0, dash), r.start) || !num(s.substr(dash + 1, slash - dash - 1), raw_end) ||
      !num(s.substr(slash + 1), r.total)) {
    return false;
  }
  return raw_end >= r.start && r.total >= raw_end;
}

std::string Hex(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// The hex digest of what `ctx` has taken so far (`ctx` itself is left as it is).
std::string Digest(EVP_MD_CTX* ctx) {
  std::shared_ptr<EVP_MD_CTX> fin(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(fin.get(), ctx);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(fin.get(), digest, &n);
  return Hex(digest, n);
}

std::shared_ptr<EVP_MD_CTX> NewHasher() {
  std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  return ctx;
}

// Transfers take the file's bytes as they are, announced as XML (what the tool sends) or as an
// octet stream.
bool TransferContentType(const std::string& value) {
  std::string type = Lower(value.substr(0, value.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (type == "application/octet-stream") return true;
  return type.rfind("application/", 0) == 0 && type.size() > 16 &&
         type.compare(type.size() - 4, 4, "+xml") == 0;
}

// `drained` is set once the body has been taken (from then on nobody drains it).
void Handle(Call& call, bool& drained) {
  call.RequireAccept(Media::kLegacy);
  if (!TransferContentType(call.Header("Content-Type"))) {
    Fail(415, "a transfer takes application/*+xml or application/octet-stream, not '" +
                  call.Header("Content-Type") + "'");
  }
  std::string header = call.Header("Content-Range");
  Range range;
  int64_t raw_end = 0;
  if (header.empty() || !ParseRange(header, range, raw_end)) {
    Fail(400, "a Content-Range of the form 'bytes start - end / size' is required: " + header);
  }
  // The end is the offset just past the chunk: a range must name exactly the bytes sent.
  range.end = raw_end;
  if (!call.req.has_header("Content-Length")) Fail(411, "a chunk needs a Content-Length");
  int64_t content_length = std::stoll(call.req.get_header_value("Content-Length"));
  if (content_length != range.end - range.start) {
    Fail(416, "the range " + header + " names " + std::to_string(range.end - range.start) +
                  " bytes but the chunk holds " + std::to_string(content_length));
  }
  std::string id = call.Param(1);
  std::shared_ptr<EVP_MD_CTX> base;
  bool keep = false;
  bool repeat = false;
  std::pair<int64_t, std::string> earlier;
  {
    auto lock = call.Lock();
    Transfer& t = FindOr404(call.state.transfers, id, "no transfer " + id);
    if (t.size >= 0 && range.total != t.size) {
      Fail(416, "range total " + std::to_string(range.total) + " differs from the size " +
                    std::to_string(t.size));
    }
    auto done = t.chunks.find(range.start);
    repeat = done != t.chunks.end();
    if (repeat) {
      earlier = done->second;
    } else if (range.start != t.received) {
      Fail(416, "chunk starts at " + std::to_string(range.start) + " but " +
                    std::to_string(t.received) + " bytes were received");
    }
    if (!t.hasher) t.hasher = NewHasher();
    base = t.hasher;
    keep = t.keep_bytes;
  }
  // The chunk is hashed into a copy, so a chunk that breaks off changes nothing; its own digest
  // tells a chunk sent again from one with other bytes.
  std::shared_ptr<EVP_MD_CTX> work(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(work.get(), base.get());
  std::shared_ptr<EVP_MD_CTX> own = NewHasher();
  int64_t got = 0;
  std::string kept;
  drained = true;
  bool whole = call.ReadBody([&](const char* data, size_t n) {
    got += static_cast<int64_t>(n);
    EVP_DigestUpdate(work.get(), data, n);
    EVP_DigestUpdate(own.get(), data, n);
    if (keep) kept.append(data, n);
    return true;
  });
  if (!whole) return;  // the client went away; nothing is kept
  if (got != range.end - range.start) {
    Fail(400, "chunk holds " + std::to_string(got) + " bytes but its range names " +
                  std::to_string(range.end - range.start));
  }
  std::string chunk_sha = Digest(own.get());
  auto lock = call.Lock();
  Transfer& t = FindOr404(call.state.transfers, id, "no transfer " + id);
  if (repeat) {
    if (earlier.first != range.end || earlier.second != chunk_sha) {
      Fail(409,
           "the chunk at " + std::to_string(range.start) +
               " was received before with other bytes or another length",
           "CONFLICT");
    }
    ++t.duplicates;
    call.ReplyEmpty(200);
    return;
  }
  if (t.received != range.start) Fail(409, "transfer moved on while the chunk arrived");
  t.hasher = work;
  if (keep) t.bytes += kept;
  t.received = range.end;
  t.size = range.total;
  t.ranges.push_back(header);
  t.chunks[range.start] = {range.end, chunk_sha};
  if (t.received == t.size) {
    t.complete = true;
    t.sha256 = Digest(work.get());
    if (t.on_complete) t.on_complete(t);
  }
  call.ReplyEmpty(200);
}

}  // namespace

void RegisterTransferRoutes(Router& r) {
  // The handler reads the chunk itself, outside the state lock, and checks Accept itself so that
  // a refused chunk is still drained.
  const RouteOptions stream = RouteOptions().Streamed();
  r.Put(
      "/transfer/([^/]+)/(.+)",
      [](Call& call) {
        bool drained = false;
        auto drain = [&] {
          if (!drained) call.ReadBody([](const char*, size_t) { return true; });
          drained = true;
        };
        try {
          Handle(call, drained);
        } catch (...) {
          drain();
          throw;
        }
      },
      stream);
}

}  // namespace zandrel::sim
