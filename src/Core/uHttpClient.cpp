#include "Core/uHttpClient.h"

#include "Core/uClientGone.h"
#include "Core/uLogThrottle.h"
#include "Core/uOutsideCalls.h"
#include "Core/uPlatform.h"
#include "Core/uReadMeter.h"
#include "uLogger.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

namespace velmar {

namespace {

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TBodySink {
  std::string* Body;
  size_t Max;
  bool Overflow = false;
  TReadMeter* Meter = nullptr;  // the calling line's, if any
  CURL* Handle = nullptr;       // to read the announced length
  bool Sized = false;           // the announced length was looked at
  size_t Metered = 0;           // counted there
  std::string Cut{};            // the ceiling that stopped the body, if one did
};

// What the body needs beyond what is counted, counted in the calling line's
// reply budget before it is kept: many large answers at once never hold more
// than the budget of bodies. An announced length is counted (and the body's
// room taken) at once, so a body that cannot fit is stopped before any of it
// is kept.
bool MeterBody(TBodySink& sink, size_t n) {
  size_t need = sink.Body->size() + n;
  if (!sink.Sized) {
    sink.Sized = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(sink.Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        (!sink.Max || static_cast<curl_off_t>(sink.Max) >= announced))
      need = std::max(need, static_cast<size_t>(announced));
  }
  if (need <= sink.Metered) return true;
  if (std::string cut = sink.Meter->TakeBody(need - sink.Metered); !cut.empty()) {
    sink.Cut = std::move(cut);
    return false;
  }
  sink.Metered = need;
  if (sink.Body->capacity() < need && need > sink.Body->size() + n) sink.Body->reserve(need);
  return true;
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TBodySink*>(user);
  const size_t n = size * count;
  if (sink->Max && sink->Body->size() + n > sink->Max) {
    sink->Overflow = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  if (sink->Meter && !MeterBody(*sink, n)) return 0;
  sink->Body->append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request; with `redirectUrl` set, redirects are not followed and the
// target of a 3xx answer is written there.
THttpResponse PerformOnce(const std::string& url, const std::string* postBody, const THttpOptions& opt,
                          std::string* redirectUrl) {
  EnsureCurlGlobal();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw EHttpError("Falha ao iniciar o cliente HTTP");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : opt.Headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw EHttpError("Falha ao montar cabeçalhos HTTP");
    headers.release();
    headers.reset(next);
  }

  THttpResponse resp;
  TBodySink sink{&resp.Body, opt.MaxResponseBytes};
  sink.Meter = TReadMeter::Current();
  sink.Handle = h.get();
  // What the body of a call that fails took is given back with it.
  struct TGiveBack {
    TBodySink& Sink;
    bool HandedOver = false;
    ~TGiveBack() {
      if (Sink.Meter && Sink.Metered > 0 && !HandedOver) Sink.Meter->GiveBack(Sink.Metered);
    }
  } giveBack{sink};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, opt.ConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, opt.TotalTimeoutMs);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opt.FollowRedirects && !redirectUrl ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Credentials in headers must not follow a redirect to another host.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, nullptr);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (postBody) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (sink.Overflow) throw EHttpError("Resposta maior que " + std::to_string(opt.MaxResponseBytes) + " bytes");
    if (!sink.Cut.empty()) throw EHttpBodyCut("Resposta do serviço interrompida: " + sink.Cut);
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    // Before the transfer phase nothing of the request has been written.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    const bool neverSent = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
                           rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL || pretransfer == 0;
    if (neverSent) throw EHttpNotSent(EHttpError::TTransportText{}, msg);
    throw EHttpError(EHttpError::TTransportText{}, msg);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.Status);
  if (sink.Meter) resp.Charge = THttpBodyCharge(sink.Meter, sink.Metered);
  giveBack.HandedOver = true;
  if (redirectUrl) {
    char* target = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
    *redirectUrl = target ? target : "";
  }
  return resp;
}

// "scheme://host:port" of an absolute URL, lower-cased, or without the
// scheme "host:port"; empty when unreadable.
std::string Origin(const std::string& url, bool withScheme = true) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = (withScheme ? std::string(scheme) + "://" : std::string()) + host + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Refusals of a service judged hanging come in floods (every station
// retrying): a few lines a minute say so, with the count of those left out.
TLogThrottle& RefusalLog() {
  static TLogThrottle log;
  return log;
}

void LogRefusal(const std::string& refusal, const std::string& key) {
  if (std::string l = RefusalLog().Note(TickMs(), "[Saída] " + refusal + " | base=" + (key.empty() ? "-" : key));
      !l.empty())
    Logger().Warning(l);
}

// Any call's end tells the last count of a flood that stopped.
void FlushRefusals() {
  if (std::string l = RefusalLog().Flush(TickMs()); !l.empty()) Logger().Warning(l);
}

// A place of the call's destination service, held for the whole call
// (redirects included); the tenant is that of the outside-call job that
// runs the call, if any. The call counts as hanging once it has run half
// its time-out since it took the place.
class TDestinationPlace {
 public:
  TDestinationPlace(const std::string& url, long timeoutMs)
      : FDestination(Origin(url, false)), FKey(CurrentOutsideKey()) {
    if (FDestination.empty()) return;  // unreadable: the call fails on its own
    const std::string refused = OutsideDestinations().Enter(
        FDestination, FKey, std::chrono::milliseconds(std::max(timeoutMs, 1L) / 2), &FHangAt);
    if (!refused.empty()) {
      LogRefusal(refused, FKey);
      throw EHttpBusy(refused);
    }
  }
  ~TDestinationPlace() {
    if (FDestination.empty()) return;
    OutsideDestinations().Leave(FDestination, FKey, FHangAt, FAnswered);
    FlushRefusals();
  }
  TDestinationPlace(const TDestinationPlace&) = delete;
  TDestinationPlace& operator=(const TDestinationPlace&) = delete;

  // The service answered (whatever its status): it is alive.
  THttpResponse Answered(THttpResponse r) {
    FAnswered = true;
    return r;
  }

 private:
  const std::string FDestination;
  const std::string FKey;
  TDestinationGate::TClock::time_point FHangAt{};
  bool FAnswered = false;
};

THttpResponse Perform(const std::string& url, const std::string* postBody, const THttpOptions& opt) {
  // What the line reads after an outside call is never cancelled: its outcome matters.
  TClientGone::This().Wrote();
  TDestinationPlace place(url, opt.TotalTimeoutMs);
  if (!opt.FollowRedirects || !opt.SameOriginRedirects) return place.Answered(PerformOnce(url, postBody, opt, nullptr));
  // Followed here, one hop at a time, so that a body (credentials) never
  // travels to another origin; a redirect elsewhere comes back as it is.
  const std::string origin = Origin(url);
  const uint64_t started = TickMs();
  std::string current = url;
  THttpOptions hop = opt;
  for (int hops = 0;; ++hops) {
    std::string target;
    THttpResponse r = PerformOnce(current, postBody, hop, &target);
    const bool redirect = r.Status >= 300 && r.Status < 400 && !target.empty();
    if (!redirect || hops == 5 || Origin(target) != origin || origin.empty()) return place.Answered(std::move(r));
    // As browsers and libcurl do: 301/302/303 turn a POST into a GET.
    if (r.Status != 307 && r.Status != 308) postBody = nullptr;
    current = target;
    const long spent = static_cast<long>(TickMs() - started);
    if (spent >= opt.TotalTimeoutMs) throw EHttpError("Tempo esgotado ao seguir o redirecionamento");
    hop.TotalTimeoutMs = opt.TotalTimeoutMs - spent;
  }
}

}  // namespace

THttpBodyCharge& THttpBodyCharge::operator=(THttpBodyCharge&& other) noexcept {
  if (this != &other) {
    Drop();
    FMeter = std::exchange(other.FMeter, nullptr);
    FBytes = std::exchange(other.FBytes, 0);
  }
  return *this;
}

void THttpBodyCharge::Drop() {
  if (FMeter && FBytes > 0) FMeter->GiveBack(FBytes);
  FMeter = nullptr;
  FBytes = 0;
}

bool IsBusyRefusal(const std::exception& e) { return dynamic_cast<const EHttpBusy*>(&e) != nullptr; }

THttpResponse HttpGet(const std::string& url, const THttpOptions& options) { return Perform(url, nullptr, options); }

THttpResponse HttpPost(const std::string& url, const std::string& body, const THttpOptions& options) {
  return Perform(url, &body, options);
}

std::string HttpGetOk(const std::string& url, const THttpOptions& options) {
  THttpResponse r = HttpGet(url, options);
  if (r.Status != 200) throw EHttpError("HTTP " + std::to_string(r.Status));
  r.Charge.Keep();
  return std::move(r.Body);
}

std::string UrlEncode(std::string_view text) {
  // Everything but the unreserved ALPHA DIGIT - . _ ~ as %XX (upper-case hex).
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string BasicAuthHeader(std::string_view user, std::string_view secret) {
  std::string plain;
  plain.reserve(user.size() + 1 + secret.size());
  plain.append(user).append(":").append(secret);
  std::string b64(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  b64.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "Basic " + b64;
}

std::string TrimBaseUrl(std::string_view base) {
  while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.remove_suffix(1);
  while (!base.empty() && base.front() == ' ') base.remove_prefix(1);
  return std::string(base);
}

std::vector<std::string> SplitBaseList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string base = Trim(list.substr(start, comma - start));
    if (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) out.push_back(std::move(base));
    start = comma + 1;
  }
  return out;
}

bool IsPlainBaseUrl(std::string_view url) {
  size_t schemeEnd = 0;
  if (url.size() >= 7 && ToLower(std::string(url.substr(0, 7))) == "http://")
    schemeEnd = 7;
  else if (url.size() >= 8 && ToLower(std::string(url.substr(0, 8))) == "https://")
    schemeEnd = 8;
  else
    return false;
  const std::string_view rest = url.substr(schemeEnd);
  if (rest.empty() || rest.front() == '/') return false;  // no host
  for (const char ch : rest) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 32 || u == 127 || ch == '@' || ch == '?' || ch == '#' || ch == '\\') return false;
  }
  return true;
}

}  // namespace velmar
