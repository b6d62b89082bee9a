/*
 * Asks the update service for a build's metadata and takes the archive's SHA-256 from it, after
 * checking that the answer is about the commit asked for. fetchPublishedDigest makes the request,
 * and readDigest judges the JSON object that comes back. A failed request keeps the kind and
 * status of its failure, which decide whether a retry makes sense. An answer that arrived but
 * cannot be used is marked as a failure that no retry cures.
 */
#include "download/published_digest.h"

#include <algorithm>
#include <string_view>

#include "common/quote.h"
#include "download/bounded_json.h"
#include "download/sha256.h"
#include "download/update_api.h"

namespace prebake {

namespace {

// Longer values are cut in messages, which stay one short line.
constexpr size_t kShownLimit = 80;

// A field's value as it is shown in a message: a string's text, quoted;
// anything else by its type alone.
std::string shown(const nlohmann::json& value) {
  if (!value.is_string()) return jsonTypeName(value);
  std::string text = value.get<std::string>();
  // Cuts before quoting, so the dots stand inside the quotes and the closing quote is never lost.
  if (text.size() > kShownLimit) text = text.substr(0, kShownLimit) + "...";
  return prebake::quoted(text);
}

// The digest of a well-formed answer, or the fault that makes it unusable.
Error readDigest(const nlohmann::json& object, const std::string& commitHash,
                 std::string& hex) {
  const auto version = object.find("version");
  // The type is tested before the text is read, because get throws on a value that is not a
  // string. The version comes first, so that a digest belonging to another commit is not taken.
  if (version == object.end() || !version->is_string() ||
      version->get<std::string>() != commitHash) {
    return Error::fail("version " +
                       (version == object.end() ? "missing" : shown(*version)) +
                       " is not the commit " + commitHash);
  }
  const auto digest = object.find("sha256hash");
  if (digest == object.end() || digest->is_null()) {
    return Error::fail("no sha256hash");
  }
  if (!digest->is_string() || !isHexDigest(digest->get<std::string>())) {
    return Error::fail("sha256hash " + shown(*digest) +
                       " is not a SHA-256 digest");
  }
  hex = digest->get<std::string>();
  // Brings "AB12" to "ab12", so the digest can be compared as text with one in lower case. Only A
  // to F need changing once the value is known to be hex.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return Error();
}

}  // namespace

std::string metadataURL(const std::string& updateBase,
                        const std::string& commitHash,
                        const std::string& build) {
  return updateApiURL(
      updateBase, "versions/commit:" + commitHash + "/" + build + "/stable");
}

Error fetchPublishedDigest(const std::string& url,
                           const std::string& commitHash,
                           const DownloadLimits& limits, PublishedDigest& out,
                           DownloadFailure& failure) {
  // Clears what an earlier attempt may have left in the caller's object, so a success does not
  // carry an old failure.
  failure = DownloadFailure();
  out.url = url;
  const ApiAnswer answer =
      fetchJSONObject(out.url, ApiLimits::withStall(limits.stallSeconds));
  Error err = answer.error;
  if (err.failed()) {
    failure.kind = failureKindOf(answer);
    failure.status = answer.status;
  } else {
    err = readDigest(answer.value, commitHash, out.hex);
    // kOther is final for canPass: the service did answer, and out.hex is left as it was.
    if (err.failed()) failure.kind = DownloadFailure::Kind::kOther;
  }
  return err.wrap(out.url);
}

}  // namespace prebake
