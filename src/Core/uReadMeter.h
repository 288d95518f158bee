#pragma once
// What the reads of the line a thread is answering take from PostgreSQL,
// told as they grow. A capped read (TPgConnection's replyCap) reports each
// step of its rows to the thread's meter, when one is set; a meter that
// refuses more stops the read as its cap would: the connection is closed
// where the reading stopped and EReplyTooLarge raised, OverBudget() true.
// A read that must run to its end (a write's, ExecReadingOn) drops its rows
// there instead and gives them back.
//
//   TMyMeter meter(...);
//   TReadMeter::TScope scope(meter);   // this thread's reads report to it
//   ... run the line ...
//   if (meter.Refused()) ...           // a read was stopped by it

#include <cstddef>
#include <string>

namespace velmar {

class TReadMeter {
 public:
  virtual ~TReadMeter() = default;
  // `more` bytes taken by a read of this line since its last report; false
  // stops that read (and refuses the line's reply).
  virtual bool Allow(size_t more) = 0;
  // `bytes` told before were let go of: they count no more.
  virtual void GiveBack(size_t bytes) { (void)bytes; }
  // As Allow when the limits leave room for `more`; false, nothing counted
  // and nothing refused, when they do not. A read that knows only a bound
  // of what it took (all its socket received, read or not) tells the bound
  // so, and takes the exact figure when it does not fit: a read is refused
  // for what it took, never for a bound.
  virtual bool TryAllow(size_t more) {
    (void)more;
    return false;
  }
  // A read of the line was stopped by this meter.
  virtual bool Refused() const = 0;
  // The limit that stopped it, as its client reads it ("o resultado não
  // cabe no limite …"); empty when none did.
  virtual std::string LimitText() const { return {}; }
  // `more` bytes of an answer a call to an outside service is reading for
  // the line, counted as its reads are; one that does not fit stops that
  // call only (its caller answers the call's failure), not the line: empty
  // when they fit, else the limit's text. GiveBack lets them go.
  virtual std::string TakeBody(size_t more) { return Allow(more) ? std::string() : LimitText(); }
  // `more` bytes a parse of a text for the line takes (Core/uJsonBounded),
  // counted as its reads are; one that does not fit stops that parse only:
  // empty when they fit, else the limit's text ("o texto lido não cabe …").
  // GiveBack lets them go.
  virtual std::string TakeParse(size_t more) { return TakeBody(more); }

  // The meter of the line this thread answers, or nullptr.
  static TReadMeter* Current();

  class TScope {
   public:
    explicit TScope(TReadMeter& meter);
    ~TScope();
    TScope(const TScope&) = delete;
    TScope& operator=(const TScope&) = delete;

   private:
    TReadMeter* FPrevious;
  };
};

}  // namespace velmar
