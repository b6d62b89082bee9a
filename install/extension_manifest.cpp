#include "install/extension_manifest.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "download/bounded_json.h"
#include "install/extension_list.h"

namespace prebake {

namespace {

constexpr const char* kManifestPath = "extension/package.json";

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archiveCause(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Moves to the manifest's member; false with cause when the zip cannot be
// read or does not hold it.
bool findManifest(archive* a, std::string& cause) {
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) {
      cause = std::string("it holds no ") + kManifestPath;
      return false;
    }
    if (r < ARCHIVE_WARN) {
      cause = "not a readable zip: " + archiveCause(a);
      return false;
    }
    const char* name = archive_entry_pathname(entry);
    if (name != nullptr && std::strcmp(name, kManifestPath) == 0) return true;
  }
}

// The member's bytes, refused past kManifestLimit without reading further.
Error readMember(archive* a, std::string& text) {
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n == 0) return Error();
    if (n < 0)
      return Error::fail("reading " + std::string(kManifestPath) + ": " +
                         archiveCause(a));
    if (text.size() + static_cast<size_t>(n) > kManifestLimit) {
      return Error::fail(std::string(kManifestPath) + " is larger than 1 MiB");
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// A string member of the manifest; absent (or null) leaves out empty.
Error takeString(const nlohmann::json& manifest, const char* key,
                 std::string& out) {
  const auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return Error();
  if (!it->is_string()) {
    return Error::fail(std::string(key) + " is " + jsonTypeName(*it) +
                       ", not a string");
  }
  out = it->get<std::string>();
  return Error();
}

// An array of extension IDs; absent (or null) is empty.
Error takeIDs(const nlohmann::json& manifest, const char* key,
              std::vector<std::string>& out) {
  const auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return Error();
  if (!it->is_array()) {
    return Error::fail(std::string(key) + " is " + jsonTypeName(*it) +
                       ", not an array of extension IDs");
  }
  for (size_t i = 0; i < it->size(); ++i) {
    const nlohmann::json& item = (*it)[i];
    if (!item.is_string() || !isExtensionID(item.get<std::string>())) {
      return Error::fail(std::string(key) + " item " + std::to_string(i + 1) +
                         " is not an extension ID");
    }
    out.push_back(item.get<std::string>());
  }
  return Error();
}

Error takeFields(const nlohmann::json& manifest, ExtensionManifest& out) {
  if (!manifest.is_object()) {
    return Error::fail(std::string("holds ") + jsonTypeName(manifest) +
                       ", not an object");
  }
  const std::pair<const char*, std::string*> required[] = {
      {"publisher", &out.publisher}, {"name", &out.name}};
  for (const auto& [key, field] : required) {
    Error err = takeString(manifest, key, *field);
    if (err.failed()) return err;
    if (field->empty()) return Error::fail(std::string("has no ") + key);
  }
  if (!isExtensionID(out.id())) {
    return Error::fail("publisher.name is not an extension ID");
  }
  Error err = takeString(manifest, "version", out.version);
  if (err.ok())
    err = takeIDs(manifest, "extensionDependencies", out.dependencies);
  if (err.ok()) err = takeIDs(manifest, "extensionPack", out.packMembers);
  return err;
}

}  // namespace

std::string foldedID(std::string_view id) {
  std::string folded(id);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

Error readExtensionManifest(int fd, ExtensionManifest& out) {
  ArchivePtr a(archive_read_new());
  if (!a) return Error::fail("archive_read_new: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return Error::fail("not a readable zip: " + archiveCause(a.get()));
  }
  std::string cause;
  if (!findManifest(a.get(), cause)) return Error::fail(cause);
  std::string text;
  Error err = readMember(a.get(), text);
  if (err.failed()) return err;
  return parseExtensionManifest(text, out).wrap(kManifestPath);
}

Error parseExtensionManifest(std::string_view text, ExtensionManifest& out) {
  nlohmann::json manifest;
  Error err = parseBoundedJSON(text, kJsonDepthLimit, manifest);
  if (err.failed()) return err;
  ExtensionManifest taken;
  err = takeFields(manifest, taken);
  if (err.ok()) out = std::move(taken);
  return err;
}

}  // namespace prebake
