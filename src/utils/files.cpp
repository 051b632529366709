/*
 * Searches folders for files by extension or by base name, and cleans and joins paths purely as
 * text. The finders take a folder's sorted names, build each child path with JoinPath and lstat
 * it, so that a link is seen as a link and IsFolderEntry can decide whether it stands for a
 * folder. A failed open, read or lstat ends the search with an exception, whereas the two
 * existence checks turn a failed stat into false.
 */
#include "utils/files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "errors/errors.hpp"
#include "utils/text.hpp"

namespace zandrel::utils {

namespace {

// An operating-system failure as "op path: reason", wrapped with a captured stack.
[[noreturn]] void ThrowSystemError(std::string_view op, std::string_view path, int err) {
  // The error code comes in as an argument, taken right at the failed call, because later calls
  // may overwrite errno.
  std::runtime_error cause(fmt::format("{} {}: {}", op, path, std::strerror(err)));
  throw errors::Wrap(cause);
}

// The extension of the last element: from its last "." on, or empty.
std::string_view Extension(std::string_view path) {
  // Scanning backwards and stopping at a slash keeps dots in folder names out: "a.d/file" gives
  // nothing, "icon.png.bak" gives ".bak", and ".profile" gives the whole name. The result points
  // into path and lives no longer than its text.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

// The sorted names of a folder's entries.
std::vector<std::string> ReadDirNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), closedir);
  if (!handle) ThrowSystemError("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells the two apart, so it
    // has to be cleared before each call.
    errno = 0;
    dirent* entry = readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) ThrowSystemError("readdirent", dir, errno);
      break;
    }
    std::string_view name = entry->d_name;
    // Kept, these two would send the walk back into the same folder and its parent without end.
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // readdir promises no order. The sort goes by bytes, so "B.Ova" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

// Whether an entry counts as a folder: a folder, or a link that leads to one.
bool IsFolderEntry(const std::string& path, const struct stat& link_info) {
  if (S_ISDIR(link_info.st_mode)) return true;
  if (!S_ISLNK(link_info.st_mode)) return false;
  struct stat target;
  // stat follows the link. For a dangling link it fails, so the link counts as a non-folder and
  // the finders may return it.
  return stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

// Adds path itself if it is a matching non-folder, or else recurses into its entries in name
// order, filling one shared vector. For entries below the root, info comes from lstat, so a link
// never looks like a folder and is not entered.
void Walk(const std::string& path, const struct stat& info, std::string_view extension,
          std::vector<std::string>& found) {
  if (!S_ISDIR(info.st_mode)) {
    // A link to a folder also gets here, since lstat reports it as a link; the check keeps it out
    // even when its name has the extension.
    if (!IsFolderEntry(path, info) && EqualFold(Extension(path), extension)) {
      found.push_back(path);
    }
    return;
  }
  for (const std::string& name : ReadDirNames(path)) {
    std::string child = JoinPath(path, name);
    struct stat child_info;
    if (lstat(child.c_str(), &child_info) != 0) ThrowSystemError("lstat", child, errno);
    Walk(child, child_info, extension, found);
  }
}

}  // namespace

// Copies the path element by element into out, with r as the reading position. dotdot is the
// length of out that a later ".." must not cut into: the root slash, or the ".." elements already
// written. For "a/../../b", out goes from "a" to "", then "..", then "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out = "/";
    r = dotdot = 1;
  }
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The condition may read path[r + 1] because a "." in last place was already taken by the
      // branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // From "/a/b" the loop leaves "/a/" and this line makes it "/a". From "/a" it leaves "/",
        // whose length equals dotdot, so the root slash stays.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A relative path has nothing left to back out of, so the ".." is kept and dotdot moves
        // behind it, which protects it from the next one. In a rooted path it is dropped: "/../a"
        // gives "/a".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted out of length 1 already ends in its slash, and a second one would double it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Handled first because CleanPath would turn the empty text into ".".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string GetAbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string wd(256, '\0');
  // ERANGE means that the buffer is too small for the path and its null character, so it is
  // doubled and the call repeated.
  while (getcwd(wd.data(), wd.size()) == nullptr) {
    if (errno != ERANGE) ThrowSystemError("getwd", ".", errno);
    wd.resize(wd.size() * 2);
  }
  // Cuts off the unused null characters, which would otherwise end up in the middle of the joined
  // path.
  wd.resize(std::strlen(wd.c_str()));
  return JoinPath(wd, path);
}

std::vector<std::string> FindFilesWithExtension(std::string_view root, std::string_view extension) {
  std::string start(root);
  // The root is the folder the caller named, so a link there is followed; links below are not.
  struct stat info;
  if (stat(start.c_str(), &info) != 0) ThrowSystemError("stat", start, errno);
  std::vector<std::string> found;
  Walk(start, info, extension, found);
  return found;
}

std::string FindSingleFileWithExtension(std::string_view root, std::string_view extension) {
  std::vector<std::string> found = FindFilesWithExtension(root, extension);
  if (found.empty()) throw errors::Newf("no file with extension {} found at: {}", extension, root);
  if (found.size() > 1) {
    throw errors::Newf("more than one file with extension: {} found at: {}", extension, root);
  }
  return found.front();
}

std::vector<std::string> FindFilesInDirWithoutExtension(std::string_view dir,
                                                        std::string_view base_name) {
  std::string folder(dir);
  std::vector<std::string> kept;
  for (const std::string& name : ReadDirNames(folder)) {
    std::string path = JoinPath(folder, name);
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) ThrowSystemError("lstat", path, errno);
    if (IsFolderEntry(path, info)) continue;
    // The extension is the tail of the name, so dropping its length leaves the stem:
    // "icon.png.bak" gives "icon.png", and "icon" stays whole.
    std::string_view stem = std::string_view(name).substr(0, name.size() - Extension(name).size());
    if (EqualFold(stem, base_name)) kept.push_back(std::move(path));
  }
  return kept;
}

bool FileExists(std::string_view path) {
  struct stat info;
  // The view need not end in a null character, so stat gets a copy. stat follows links, so a
  // dangling one counts as absent.
  return stat(std::string(path).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool DirExists(std::string_view path) {
  struct stat info;
  return stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace zandrel::utils
