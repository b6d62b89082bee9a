// Test helpers: extension packages (zips) written with libarchive, and the
// manifests they carry.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace prebake::testing {

using ZipMembers = std::vector<std::pair<std::string, std::string>>;

// Writes a zip at path holding members (name, data) in order; false when
// libarchive refuses.
inline bool writeZip(const std::string& path, const ZipMembers& members) {
  archive* a = archive_write_new();
  bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK &&
            archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& [name, data] : members) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    ok = archive_write_header(a, entry) == ARCHIVE_OK &&
         archive_write_data(a, data.data(), data.size()) ==
             static_cast<la_ssize_t>(data.size());
    archive_entry_free(entry);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// A manifest of publisher.name with the given extra members, written as
// JSON text (`, "extensionPack": ["a.b"]`).
inline std::string manifestText(const std::string& publisher,
                                const std::string& name,
                                const std::string& extra = "") {
  return "{\"publisher\": \"" + publisher + "\", \"name\": \"" + name +
         "\", \"version\": \"1.0.0\"" + extra + "}";
}

// A package whose extension/package.json is manifest.
inline bool writePackage(const std::string& path, const std::string& manifest) {
  return writeZip(path, {{"extension.vsixmanifest", "<PackageManifest/>"},
                         {"extension/package.json", manifest}});
}

}  // namespace prebake::testing
