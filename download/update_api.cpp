#include "download/update_api.h"

#include <curl/curl.h>

#include "download/bounded_json.h"
#include "download/https_setup.h"

namespace prebake {

namespace {

bool isSuccess(long status) { return status >= 200 && status < 300; }

// The state of one request, shared with libcurl's write callback.
class ApiRequest {
 public:
  explicit ApiRequest(const ApiLimits& limits) : limits_(limits) {}

  ApiAnswer run(const std::string& url);

 private:
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  size_t takeBody(const char* data, size_t size);
  bool configure(CURL* curl, const std::string& url);
  bool isStall(CURLcode code) const;
  ApiAnswer finish(CURLcode code);
  std::string notJSONCause(std::string_view body) const;
  ApiAnswer parse(long status) const;

  const ApiLimits& limits_;
  CURL* curl_ = nullptr;
  std::string body_;
  bool failedStatus_ = false;  // The body of a failing status was refused.
  bool tooLarge_ = false;
  char errorText_[CURL_ERROR_SIZE] = {};
};

// Only the final response's body reaches here: libcurl drops the bodies of
// the redirects it follows. A failing status's body is not wanted at all.
size_t ApiRequest::takeBody(const char* data, size_t size) {
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (!isSuccess(status)) {
    failedStatus_ = true;
    return 0;  // 0 makes libcurl stop the transfer.
  }
  if (size > limits_.maxBytes - body_.size()) {
    tooLarge_ = true;
    return 0;
  }
  body_.append(data, size);
  return size;
}

size_t ApiRequest::onBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<ApiRequest*>(self)->takeBody(data, size * count);
}

bool ApiRequest::configure(CURL* curl, const std::string& url) {
  curl_ = curl;
  bool ok = setUpHttps(curl, errorText_);
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_WRITEFUNCTION, &ApiRequest::onBody);
  set(CURLOPT_WRITEDATA, this);
  if (limits_.stallSeconds > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, limits_.stallSeconds);
  }
  return ok;
}

// Why body is no usable JSON: too deep a nesting, or else no JSON at all,
// where a proxy's or a portal's page says what it is in its type.
std::string ApiRequest::notJSONCause(std::string_view body) const {
  if (nestsDeeperThan(body, kJsonDepthLimit)) {
    return "the answer is nested deeper than " +
           std::to_string(kJsonDepthLimit) + " levels";
  }
  const char* type = nullptr;
  curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
  const std::string said = type != nullptr ? std::string("Content-Type ") + type
                                           : std::string("no Content-Type");
  return "the answer is not JSON (" + said + ")";
}

ApiAnswer ApiRequest::parse(long status) const {
  ApiAnswer answer;
  answer.status = status;
  if (parseBoundedJSON(body_, kJsonDepthLimit, answer.value).failed()) {
    answer.error = Error::fail(notJSONCause(body_));
  }
  return answer;
}

// The low-speed limit and the limit on making a connection both end in a
// timeout; only the first comes once the request has gone out.
bool ApiRequest::isStall(CURLcode code) const {
  curl_off_t sent = 0;
  curl_easy_getinfo(curl_, CURLINFO_PRETRANSFER_TIME_T, &sent);
  return code == CURLE_OPERATION_TIMEDOUT && limits_.stallSeconds > 0 &&
         sent > 0;
}

ApiAnswer ApiRequest::finish(CURLcode code) {
  ApiAnswer answer;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
  if (failedStatus_ || (code == CURLE_OK && !isSuccess(answer.status))) {
    answer.error = Error::fail("server returned status code " +
                               std::to_string(answer.status));
  } else if (tooLarge_) {
    answer.error = Error::fail("the answer is larger than " +
                               std::to_string(limits_.maxBytes) + " bytes");
  } else if (isStall(code)) {
    answer.error = Error::fail("no data received for " +
                               std::to_string(limits_.stallSeconds) + " s");
  } else if (code != CURLE_OK) {
    answer.error = Error::fail(curlCause(code, errorText_));
  } else {
    return parse(answer.status);
  }
  return answer;
}

ApiAnswer ApiRequest::run(const std::string& url) {
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    ApiAnswer answer;
    answer.error = Error::fail("curl_easy_init failed");
    return answer;
  }
  if (!configure(curl.get(), url)) {
    ApiAnswer answer;
    answer.error = Error::fail("setting up libcurl for " + url);
    return answer;
  }
  return finish(curl_easy_perform(curl.get()));
}

}  // namespace

ApiLimits ApiLimits::withStall(long runStallSeconds) {
  ApiLimits limits;
  if (runStallSeconds > 0) limits.stallSeconds = runStallSeconds;
  return limits;
}

// The answer's own faults are the causes that begin "the answer is"; any
// other failure after a 2xx status came while its body was on its way.
DownloadFailure::Kind failureKindOf(const ApiAnswer& answer) {
  using Kind = DownloadFailure::Kind;
  if (answer.status == 0) return Kind::kNoResponse;
  if (!isSuccess(answer.status)) return Kind::kStatus;
  if (std::string_view(answer.error.message()).starts_with("the answer is")) {
    return Kind::kOther;
  }
  return Kind::kCutBody;
}

std::string updateApiURL(std::string_view base, std::string_view path) {
  return std::string(base) + "/api/" + std::string(path);
}

ApiAnswer fetchJSON(const std::string& url, const ApiLimits& limits) {
  ApiRequest request(limits);
  return request.run(url);
}

ApiAnswer fetchJSONObject(const std::string& url, const ApiLimits& limits) {
  ApiAnswer answer = fetchJSON(url, limits);
  if (answer.error.ok() && !answer.value.is_object()) {
    answer.error = Error::fail("the answer is not a JSON object");
    answer.value = nlohmann::json();
  }
  return answer;
}

std::optional<VersionNumbers> plainVersion(std::string_view text, int parts) {
  VersionNumbers numbers{};
  size_t start = 0;
  for (int i = 0; i < parts; ++i) {
    const size_t end = i + 1 < parts ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part.size() > 9 ||
        (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      numbers[i] = numbers[i] * 10 + static_cast<uint32_t>(c - '0');
    }
    start = end + 1;
  }
  return numbers;
}

std::string releaseListURL(std::string_view base) {
  return updateApiURL(base, "releases/stable");
}

Error readReleaseList(const nlohmann::json& answer,
                      std::vector<ListedRelease>& releases) {
  releases.clear();
  if (!answer.is_array()) {
    return Error::fail(std::string("the release list is ") +
                       jsonTypeName(answer));
  }
  for (const nlohmann::json& entry : answer) {
    if (!entry.is_string()) continue;
    const std::string& name = entry.get_ref<const std::string&>();
    const std::optional<VersionNumbers> numbers = plainVersion(name, 3);
    if (numbers) releases.push_back(ListedRelease{name, *numbers});
  }
  return Error();
}

}  // namespace prebake
