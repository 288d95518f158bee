#include "Core/uJsonBounded.h"

#include "Core/uReadMeter.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

namespace velmar {

namespace {

// Follows the events of a parse and keeps only the member it looks for.
class TMemberScan {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  explicit TMemberScan(std::string_view name) : FName(name) {}

  std::string Found;    // the last string value of the member so far
  bool Object = false;  // the top-level value is an object

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (FDepth == 0) Object = true;
    Value();
    ++FDepth;
    return true;
  }
  bool on_object_end(size_t, boost::system::error_code&) {
    --FDepth;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    Value();
    ++FDepth;
    return true;
  }
  bool on_array_end(size_t, boost::system::error_code&) {
    --FDepth;
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    if (FDepth == 1) KeyPart(s);
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::system::error_code&) {
    if (FDepth != 1) return true;
    KeyPart(s);
    FPending = FKeyMatches && FKeyLength == FName.size();
    FKeyLength = 0;
    FKeyMatches = true;
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    if (FDepth != 1 || !FPending) return true;
    if (!FInString) Found.clear();
    FInString = true;
    Found.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::system::error_code&) {
    if (FDepth != 1 || !FPending) return true;
    if (!FInString) Found.clear();
    Found.append(s.data(), s.size());
    FInString = false;
    FPending = false;
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) { return Value(); }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) { return Value(); }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return Value(); }
  bool on_bool(bool, boost::system::error_code&) { return Value(); }
  bool on_null(boost::system::error_code&) { return Value(); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // A value other than a string: the member, if it is this one, is no string.
  bool Value() {
    if (FDepth == 1 && FPending) {
      Found.clear();
      FPending = false;
    }
    return true;
  }
  void KeyPart(boost::json::string_view s) {
    if (FKeyMatches && FKeyLength + s.size() <= FName.size() &&
        FName.compare(FKeyLength, s.size(), std::string_view(s.data(), s.size())) == 0)
      FKeyLength += s.size();
    else
      FKeyMatches = false;
  }

  const std::string_view FName;
  int FDepth = 0;
  size_t FKeyLength = 0;    // of the key being read, while it matches the name
  bool FKeyMatches = true;  // the key read so far is a prefix of the name
  bool FPending = false;    // the next value at the top level is the member's
  bool FInString = false;   // its string is arriving in parts
};

}  // namespace

std::string TopLevelString(std::string_view text, std::string_view name) {
  boost::json::basic_parser<TMemberScan> p(boost::json::parse_options{}, name);
  boost::system::error_code ec;
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !p.handler().Object) return {};
  return std::move(p.handler().Found);
}

// Counts what the values and the parser's stack take, and tells the meter
// in steps once past kFree; gives it all back when detached.
class TCountedJson::TResource final : public json::memory_resource {
 public:
  static constexpr size_t kStep = 64 * 1024;

  // Held inside the storage's own shared block: `self` learns where.
  TResource(TReadMeter* meter, size_t cap, size_t free, TResource** self) : FMeter(meter), FCap(cap), FFree(free) {
    FNext.store(NextLook());
    *self = this;
  }

  // The TCountedJson is gone: what was told is given back, and values still
  // using this storage go on uncounted.
  void Detach() {
    std::lock_guard lk(FLock);
    if (FMeter && FTold > 0) FMeter->GiveBack(FTold);
    FMeter = nullptr;
    FTold = 0;
    FCap = 0;
    FNext.store(NextLook());
  }

  std::string Refusal() {
    std::lock_guard lk(FLock);
    return FRefusal;
  }

 private:
  void* do_allocate(size_t n, size_t align) override {
    const size_t live = FLive.fetch_add(n, std::memory_order_relaxed) + n;
    if (live > FNext.load(std::memory_order_relaxed) && !Tell(live)) {
      FLive.fetch_sub(n, std::memory_order_relaxed);
      throw EJsonTooLarge(Refusal());
    }
    // Boost.JSON asks no more than the fundamental alignment, which malloc
    // and the arena give.
    if (align > alignof(std::max_align_t)) {
      FLive.fetch_sub(n, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
    if (void* p = FromArena(n)) return p;
    void* p = std::malloc(n ? n : 1);
    if (!p) {
      FLive.fetch_sub(n, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
    return p;
  }

  void do_deallocate(void* p, size_t n, size_t /*align*/) override {
    if (!InArena(p)) std::free(p);
    FLive.fetch_sub(n, std::memory_order_relaxed);
  }

  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  // A small line's values come from the arena, with no malloc each; its
  // room is not used again when they go (what they took stays counted as
  // given back), and whatever does not fit comes from malloc.
  void* FromArena(size_t n) {
    const size_t room = (std::max<size_t>(n, 1) + kArenaAlign - 1) / kArenaAlign * kArenaAlign;
    if (room > kArena || FArenaUsed.load(std::memory_order_relaxed) + room > kArena) return nullptr;
    const size_t at = FArenaUsed.fetch_add(room, std::memory_order_relaxed);
    return at + room <= kArena ? FArena + at : nullptr;
  }
  bool InArena(const void* p) const {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= FArena && b < FArena + kArena;
  }

  // Under FLock: the size past which an allocation looks again.
  size_t NextLook() const {
    size_t next = std::numeric_limits<size_t>::max();
    if (FMeter) next = FTold + FFree;
    if (FCap) next = std::min(next, FCap);
    return next;
  }

  // False, with FRefusal said, when `live` bytes pass the cap or the meter.
  bool Tell(size_t live) {
    std::lock_guard lk(FLock);
    if (FCap && live > FCap) {
      FRefusal = "o texto lido passa do limite de " + std::to_string(FCap) + " bytes";
      return false;
    }
    if (FMeter && live > FTold + FFree) {
      // Told a step ahead, so that the meter is asked once a step.
      const size_t want = live - FFree + kStep;
      if (std::string no = FMeter->TakeParse(want - FTold); !no.empty()) {
        FRefusal = std::move(no);
        return false;
      }
      FTold = want;
    }
    FNext.store(NextLook());
    return true;
  }

  static constexpr size_t kArena = 1024;
  static constexpr size_t kArenaAlign = alignof(std::max_align_t);
  alignas(std::max_align_t) unsigned char FArena[kArena];
  std::atomic<size_t> FArenaUsed{0};  // bytes of FArena handed out, never less

  std::atomic<size_t> FLive{0};  // what the values and the parser's stack hold now
  std::atomic<size_t> FNext{0};  // past it an allocation looks at the ceilings
  std::mutex FLock;              // guards what follows
  TReadMeter* FMeter;
  size_t FCap;
  const size_t FFree;  // taken before anything is told
  size_t FTold = 0;    // told the meter
  std::string FRefusal;
};

TReadMeter* TCountedJson::CurrentMeter() { return TReadMeter::Current(); }

TCountedJson::TCountedJson(TReadMeter* meter, size_t cap, size_t free)
    : FStorage(json::make_shared_resource<TResource>(meter, cap, free, &FResource)) {}

TCountedJson::~TCountedJson() { FResource->Detach(); }

json::value TCountedJson::Parse(std::string_view text) {
  // The parser's stack in the same count as the value it builds.
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  json::parser p(FStorage, json::parse_options{}, temp, sizeof temp);
  p.reset(FStorage);
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (ec) {
    if (std::string no = FResource->Refusal(); !no.empty()) throw EJsonTooLarge(no);
    throw EJSONError(ec.message());
  }
  return p.release();
}

std::string TCountedJson::ParseWithin(std::string_view text, json::value& value) {
  try {
    value = Parse(text);
  } catch (const EJsonTooLarge& e) {
    return e.what();
  }
  return {};
}

}  // namespace velmar
