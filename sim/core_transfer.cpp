// Transfer URLs: chunked uploads, each chunk one PUT with "Content-Range: bytes S - E / T"
// (E exclusive, as the client writes it; the standard "bytes S-E/T" with E inclusive is taken
// too). Chunks must be contiguous; an accepted chunk sent again is acknowledged and ignored.
#include <charconv>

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

std::shared_ptr<EVP_MD_CTX> NewHasher() {
  std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  return ctx;
}

}  // namespace

void RegisterTransferRoutes(Router& r) {
  RouteOptions stream;
  stream.stream_body = true;
  r.Put(
      "/transfer/([^/]+)/(.+)",
      [](Call& call) {
        auto drain = [&] { call.ReadBody([](const char*, size_t) { return true; }); };
        try {
          call.RequireAccept(Media::kLegacy);
        } catch (...) {
          drain();
          throw;
        }
        std::string header = call.Header("Content-Range");
        Range range;
        int64_t raw_end = 0;
        if (header.empty() || !ParseRange(header, range, raw_end)) {
          drain();
          Fail(400,
               "a Content-Range of the form 'bytes start - end / size' is required: " + header);
        }
        int64_t content_length = -1;
        if (call.req.has_header("Content-Length")) {
          content_length = std::stoll(call.req.get_header_value("Content-Length"));
        }
        // The exclusive end is this server's form; the standard inclusive end is one less.
        range.end = raw_end;
        if (content_length >= 0 && content_length == raw_end - range.start + 1 &&
            raw_end < range.total) {
          range.end = raw_end + 1;
        }
        std::string id = call.Param(1);
        std::shared_ptr<EVP_MD_CTX> base;
        bool keep = false;
        {
          auto lock = call.Lock();
          auto it = call.state.transfers.find(id);
          if (it == call.state.transfers.end()) {
            lock.unlock();
            drain();
            Fail(404, "no transfer " + id);
          }
          Transfer& t = it->second;
          if (t.size >= 0 && range.total != t.size) {
            lock.unlock();
            drain();
            Fail(416, "range total " + std::to_string(range.total) + " differs from the size " +
                          std::to_string(t.size));
          }
          bool repeat = false;
          for (const auto& accepted : t.ranges) {
            Range a;
            int64_t e = 0;
            if (ParseRange(accepted, a, e) && a.start == range.start) repeat = true;
          }
          if (range.start != t.received && !repeat) {
            lock.unlock();
            drain();
            Fail(416, "chunk starts at " + std::to_string(range.start) + " but " +
                          std::to_string(t.received) + " bytes were received");
          }
          if (repeat) {
            ++t.duplicates;
            lock.unlock();
            drain();
            call.ReplyEmpty(200);
            return;
          }
          if (!t.hasher) t.hasher = NewHasher();
          base = t.hasher;
          keep = t.keep_bytes;
        }
        // The chunk is hashed into a copy, so a chunk that breaks off changes nothing.
        std::shared_ptr<EVP_MD_CTX> work(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_MD_CTX_copy_ex(work.get(), base.get());
        int64_t got = 0;
        std::string kept;
        bool whole = call.ReadBody([&](const char* data, size_t n) {
          got += static_cast<int64_t>(n);
          EVP_DigestUpdate(work.get(), data, n);
          if (keep) kept.append(data, n);
          return true;
        });
        if (!whole) return;  // the client went away; nothing is kept
        if (got != range.end - range.start) {
          Fail(400, "chunk holds " + std::to_string(got) + " bytes but its range names " +
                        std::to_string(range.end - range.start));
        }
        auto lock = call.Lock();
        auto it = call.state.transfers.find(id);
        if (it == call.state.transfers.end()) Fail(404, "no transfer " + id);
        Transfer& t = it->second;
        if (t.received != range.start) Fail(409, "transfer moved on while the chunk arrived");
        t.hasher = work;
        if (keep) t.bytes += kept;
        t.received = range.end;
        t.size = range.total;
        t.ranges.push_back(header);
        if (t.received == t.size) {
          t.complete = true;
          std::shared_ptr<EVP_MD_CTX> fin(EVP_MD_CTX_new(), EVP_MD_CTX_free);
          EVP_MD_CTX_copy_ex(fin.get(), work.get());
          unsigned char digest[EVP_MAX_MD_SIZE];
          unsigned n = 0;
          EVP_DigestFinal_ex(fin.get(), digest, &n);
          t.sha256 = Hex(digest, n);
          if (t.on_complete) t.on_complete(t);
        }
        call.ReplyEmpty(200);
      },
      stream);
}

}  // namespace zandrel::sim
