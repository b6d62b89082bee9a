// Paths. Every path the tool builds comes from joinPath, which is purely
// lexical: it never looks at the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace prebake {

// Lexical clean: repeated separators become one, "." elements go, an element
// followed by ".." goes with it, ".." right after the root goes, a trailing
// separator goes, and an empty result becomes ".".
std::string cleanPath(std::string_view path);

// Drops empty elements, joins the rest with "/" and cleans the result.
std::string joinPath(std::initializer_list<std::string_view> elements);

// True when path (already clean) is dir itself or lies below it, judged
// lexically on clean paths.
bool isWithin(std::string_view dir, std::string_view path);

// The commit server directory:
// <baseDir>/.vscode-server/cli/servers/Stable-<commitHash>.
std::string commitServerDir(std::string_view baseDir,
                            std::string_view commitHash);

}  // namespace prebake
