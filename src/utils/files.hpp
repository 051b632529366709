// Finding files and checking paths. Failures throw errors::ZandrelError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zandrel::utils {

// A path beginning with "/" is returned unchanged; any other (the empty one too) is joined to
// the working directory and cleaned.
std::string GetAbsPath(std::string_view path);

// Every entry below `root` (the whole tree, in lexical order, depth first) that is not a folder
// and whose extension (from the last "." of its name, the dot included) equals `extension`
// ignoring case, with its full path. Symbolic links below the root are never followed, and a
// link to a folder counts as a folder (a root that is a link is followed). A missing root or an
// unreadable folder fails the walk.
std::vector<std::string> FindFilesWithExtension(std::string_view root, std::string_view extension);

// The one file found by FindFilesWithExtension; fails when there is none or more than one.
std::string FindSingleFileWithExtension(std::string_view root, std::string_view extension);

// The entries of `dir` itself (no descent), in name order, that are not folders and whose name
// without its last extension equals `base_name` ignoring case, joined to `dir`.
std::vector<std::string> FindFilesInDirWithoutExtension(std::string_view dir,
                                                        std::string_view base_name);

// Whether the path exists and is not a folder; any failure to look counts as absent.
bool FileExists(std::string_view path);
// Whether the path exists and is a folder.
bool DirExists(std::string_view path);

// Lexical path helpers: Clean removes ".", ".." and repeated slashes ("" gives "."); Join joins
// the non-empty parts with "/" and cleans the result.
std::string CleanPath(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace zandrel::utils
