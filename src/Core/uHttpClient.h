#pragma once
// Outgoing HTTP calls (public lookup services, the fiscal service, and later
// the TEF service): one libcurl handle per call, always with a connect and a
// total time-out so that a hung service cannot hold a worker for ever.
// Header values are never logged: they may carry credentials.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar {

class TReadMeter;

// Transport failures: no connection, time-out, bad address, TLS errors.
// One raised with libcurl's own text (it names the address and port) says
// so (TransportText()): that text is for the logs only.
class EHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  struct TTransportText {};
  EHttpError(TTransportText, const std::string& text) : std::runtime_error(text), FTransportText(true) {}
  bool TransportText() const { return FTransportText; }

 private:
  bool FTransportText = false;
};

// A transport failure before the request could leave (name not resolved, no
// connection, an unusable address): the peer never saw it. Any other
// EHttpError may come after the peer got the request.
class EHttpNotSent : public EHttpError {
 public:
  using EHttpError::EHttpError;
};

// Refused before sending: every call in flight to the destination service
// (host and port) has run past half its time-out, or, off the outside-call
// pool, the service already has its share of it in flight
// (Core/uOutsideCalls). The message names the service.
class EHttpBusy : public EHttpNotSent {
 public:
  using EHttpNotSent::EHttpNotSent;
};

// An EHttpBusy: the HTTP client has logged it already, a few lines at a time
// (a flood of them must not write a line each), so callers do not.
bool IsBusyRefusal(const std::exception& e);

struct THttpOptions {
  long ConnectTimeoutMs = 10000;
  long TotalTimeoutMs = 30000;
  bool FollowRedirects = true;
  // Redirects are followed only within the first address's scheme, host and
  // port (a body with credentials never goes elsewhere).
  bool SameOriginRedirects = false;
  // A larger answer fails the call (transport failure); 0 = no cap.
  size_t MaxResponseBytes = 64u * 1024u * 1024u;
  // Name/value pairs, sent as given; no User-Agent unless one is listed.
  std::vector<std::pair<std::string, std::string>> Headers;
};

// A body cut where the reply budget had no more room for it: the call was
// stopped after its request went out. The message names the ceiling.
class EHttpBodyCut : public EHttpError {
 public:
  using EHttpError::EHttpError;
};

// What an answer's body holds of the calling line's read meter
// (Core/uReadMeter): given back when the body is let go of, or, kept, when
// the line's reply is built (its data lives on in the reply until then).
class THttpBodyCharge {
 public:
  THttpBodyCharge() = default;
  THttpBodyCharge(TReadMeter* meter, size_t bytes) : FMeter(meter), FBytes(bytes) {}
  THttpBodyCharge(THttpBodyCharge&& other) noexcept
      : FMeter(std::exchange(other.FMeter, nullptr)), FBytes(std::exchange(other.FBytes, 0)) {}
  THttpBodyCharge& operator=(THttpBodyCharge&& other) noexcept;
  ~THttpBodyCharge() { Drop(); }
  THttpBodyCharge(const THttpBodyCharge&) = delete;
  THttpBodyCharge& operator=(const THttpBodyCharge&) = delete;

  // Left with the line: its meter gives it back when the line's reply is built.
  void Keep() {
    FMeter = nullptr;
    FBytes = 0;
  }
  size_t Bytes() const { return FBytes; }

 private:
  void Drop();

  TReadMeter* FMeter = nullptr;
  size_t FBytes = 0;
};

struct THttpResponse {
  long Status = 0;
  std::string Body;
  // On a thread with a read meter (a line of the outside-call pool), the
  // body's bytes as counted there; each chunk is counted as it arrives, and
  // a call whose body cannot fit raises EHttpBodyCut.
  THttpBodyCharge Charge;
};

// Raise EHttpError on a transport failure; any HTTP status comes back. Each
// call holds a place of its destination's share while it runs, waiting for
// one while the service answers (EHttpBusy when it does not).
THttpResponse HttpGet(const std::string& url, const THttpOptions& options);
THttpResponse HttpPost(const std::string& url, const std::string& body, const THttpOptions& options);

// GET that accepts only status 200; any other raises EHttpError
// "HTTP <status>". The body's charge stays with the line.
std::string HttpGetOk(const std::string& url, const THttpOptions& options);

// Percent-encoding of a query value (RFC 3986 unreserved characters pass).
std::string UrlEncode(std::string_view text);

// "Basic " followed by the Base64 of "user:secret".
std::string BasicAuthHeader(std::string_view user, std::string_view secret);

// Base address without the trailing slashes, so paths can be appended.
std::string TrimBaseUrl(std::string_view base);

// A configured list of allowed service bases ("a, b"): each entry trimmed and
// without one trailing "/", empty entries dropped.
std::vector<std::string> SplitBaseList(std::string_view list);

// An http or https base address with a host and nothing that could reshape
// the address a path is appended to: no user information, "?", "#", "\",
// blank or control character.
bool IsPlainBaseUrl(std::string_view url);

}  // namespace velmar
