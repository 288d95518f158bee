#include "Core/uOutsideCalls.h"

#include "Core/uFairShare.h"

#include <algorithm>

namespace velmar {

namespace {
thread_local const std::string* tlsOutsideKey = nullptr;
thread_local TOutsideCallPool* tlsOutsidePool = nullptr;
}  // namespace

const std::string& CurrentOutsideKey() {
  static const std::string none;
  return tlsOutsideKey ? *tlsOutsideKey : none;
}

TOutsideCallPool::TOutsideCallPool(int maxThreads, int perKey, std::chrono::milliseconds idleEnd)
    : FMaxThreads(std::clamp(maxThreads, kMinOutsideWorkers, kMaxOutsideWorkers)),
      FPerKey(std::max(1, perKey)),
      FIdleEnd(idleEnd),
      FReady(static_cast<size_t>(FPerKey)) {}

TOutsideCallPool::~TOutsideCallPool() { Stop(); }

void TOutsideCallPool::Submit(const std::string& key, std::function<void()> job) {
  JoinEnded();
  {
    std::lock_guard<std::mutex> lk(FLock);
    if (!FStopping) {
      TKeyState& s = FKeys[key];
      s.Jobs.push_back(std::move(job));
      ++FPending;
      if (!s.Ready) Refile(key, s, true);
      StartThreadIfNeeded();
      FWork.notify_one();
      return;
    }
  }
  // Stopped: nobody is left to take it, and it must still run (its
  // connection waits for it to close).
  try {
    job();
  } catch (...) {
  }
}

void TOutsideCallPool::Refile(const std::string& key, TKeyState& s, bool newTurn) {
  uint64_t turnNo = newTurn ? ++FTurns : s.TurnNo;
  if (s.Ready) {
    FReady[static_cast<size_t>(s.ReadyAt)].erase(s.Turn);
    s.Ready = false;
    --FReadyKeys;
  } else if (!newTurn) {
    turnNo = ++FTurns;  // it had no turn to keep
  }
  if (s.Jobs.empty() || s.Running >= FPerKey) return;
  TReadyList& turns = FReady[static_cast<size_t>(s.Running)];
  auto at = turns.end();
  if (!newTurn) {
    // Keys that waited longer sit near the front.
    at = turns.begin();
    while (at != turns.end() && at->first < turnNo) ++at;
  }
  s.Turn = turns.emplace(at, turnNo, key);
  s.TurnNo = turnNo;
  s.ReadyAt = s.Running;
  s.Ready = true;
  ++FReadyKeys;
}

std::string TOutsideCallPool::TakeNextKey() {
  for (const TReadyList& turn : FReady)
    if (!turn.empty()) return turn.front().second;
  return {};
}

// Jobs that could start now, against the threads free to take them: a
// thread is started for each job beyond them, up to the cap.
void TOutsideCallPool::StartThreadIfNeeded() {
  if (FStopping) return;
  const auto runnableBeyondIdle = [this] {
    size_t runnable = 0;
    for (const TReadyList& turn : FReady)
      for (const auto& entry : turn) {
        const TKeyState& s = FKeys[entry.second];
        runnable += std::min(s.Jobs.size(), static_cast<size_t>(std::max(0, FPerKey - s.Running)));
        if (runnable > static_cast<size_t>(FIdle)) return runnable;
      }
    return runnable;
  };
  size_t runnable = runnableBeyondIdle();
  while (runnable > static_cast<size_t>(FIdle) && static_cast<int>(FThreads.size()) - FAside < FMaxThreads) {
    ++FIdle;  // counted free until it takes its first job
    std::thread t([this] { Run(); });
    const auto id = t.get_id();
    FThreads.emplace(id, std::move(t));
  }
}

void TOutsideCallPool::Run() {
  std::unique_lock<std::mutex> lk(FLock);
  for (;;) {
    if (FReadyKeys > 0) {
      const std::string key = TakeNextKey();
      TKeyState& s = FKeys[key];
      // A job back from stepping aside took the place meanwhile: the key's
      // next job waits for one of its jobs to end.
      if (s.Running >= FPerKey) {
        Refile(key, s, false);
        continue;
      }
      std::function<void()> job = std::move(s.Jobs.front());
      s.Jobs.pop_front();
      --FPending;
      ++s.Running;
      // The key's next job waits for the turn of every other key.
      Refile(key, s, true);
      --FIdle;
      lk.unlock();
      tlsOutsideKey = &key;
      tlsOutsidePool = this;
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // what the job holds goes before the next one runs
      tlsOutsideKey = nullptr;
      tlsOutsidePool = nullptr;
      lk.lock();
      ++FIdle;
      TKeyState& done = FKeys[key];
      --done.Running;
      Refile(key, done, false);
      if (done.Ready) {
        StartThreadIfNeeded();
        FWork.notify_one();
      } else if (done.Running == 0 && done.Aside == 0 && done.Jobs.empty()) {
        FKeys.erase(key);
      }
      continue;
    }
    if (FStopping) {
      --FIdle;
      return;  // Stop joins it
    }
    if (FWork.wait_for(lk, FIdleEnd) == std::cv_status::timeout && FReadyKeys == 0 && !FStopping) {
      // A minute without work: the thread ends, and the next caller joins it.
      --FIdle;
      auto it = FThreads.find(std::this_thread::get_id());
      if (it != FThreads.end()) {
        FEnded.push_back(std::move(it->second));
        FThreads.erase(it);
      }
      return;
    }
  }
}

bool TOutsideCallPool::StepAside(const std::string& key) {
  {
    std::lock_guard<std::mutex> lk(FLock);
    TKeyState& s = FKeys[key];
    if (s.Aside >= FPerKey || FAside >= FMaxThreads) return false;
    ++FAside;
    ++s.Aside;
    --s.Running;
    Refile(key, s, false);
    StartThreadIfNeeded();
  }
  FWork.notify_one();
  return true;
}

void TOutsideCallPool::StepBack(const std::string& key) {
  std::lock_guard<std::mutex> lk(FLock);
  --FAside;
  TKeyState& s = FKeys[key];
  --s.Aside;
  ++s.Running;
  // Filed again under its running count, or out while it is at its share.
  if (s.Ready) Refile(key, s, false);
}

TOutsideCallPool::TStepAside::TStepAside() {
  if (tlsOutsidePool && tlsOutsidePool->StepAside(*tlsOutsideKey)) FPool = tlsOutsidePool;
}

TOutsideCallPool::TStepAside::~TStepAside() {
  if (FPool) FPool->StepBack(*tlsOutsideKey);
}

bool TOutsideCallPool::TStepAside::Possible() { return tlsOutsidePool != nullptr; }

void TOutsideCallPool::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lk(FLock);
    ended.swap(FEnded);
  }
  for (auto& t : ended)
    if (t.joinable()) t.join();
}

void TOutsideCallPool::Stop() {
  {
    std::lock_guard<std::mutex> lk(FLock);
    FStopping = true;
  }
  FWork.notify_all();
  // Threads end once nothing is ready; a job that waits for its key's place
  // is taken by the thread that frees it.
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lk(FLock);
    for (auto& [id, t] : FThreads) all.push_back(std::move(t));
    FThreads.clear();
    for (auto& t : FEnded) all.push_back(std::move(t));
    FEnded.clear();
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

int TOutsideCallPool::ThreadCount() {
  std::lock_guard<std::mutex> lk(FLock);
  return static_cast<int>(FThreads.size());
}

size_t TOutsideCallPool::Pending() {
  std::lock_guard<std::mutex> lk(FLock);
  return FPending;
}

int TOutsideCallPool::Running(const std::string& key) {
  std::lock_guard<std::mutex> lk(FLock);
  auto it = FKeys.find(key);
  return it == FKeys.end() ? 0 : it->second.Running;
}

int TOutsideCallPool::Parked(const std::string& key) {
  std::lock_guard<std::mutex> lk(FLock);
  auto it = FKeys.find(key);
  return it == FKeys.end() ? 0 : it->second.Aside;
}

// ---- destinations ----

TDestinationGate::TLimits TDestinationGate::LimitsFor(int workers, int keyMax, int sharePercent) {
  const auto below = [sharePercent](int total) {
    return std::max(1, std::min(ShareOf(total, sharePercent), total - 1));
  };
  // A tenant keeps all of its places but one for one service: a burst of
  // calls to a healthy service waits its turn, and a hanging one still
  // leaves it a place for the others.
  return {below(std::max(1, workers)), std::max(1, keyMax - 1)};
}

void TDestinationGate::SetLimits(TLimits limits) {
  std::lock_guard<std::mutex> lk(FLock);
  FLimits = limits;
}

bool TDestinationGate::TCalls::Hanging(TClock::time_point now, std::chrono::milliseconds window) const {
  // The latest hang moment passed: no call in flight answered within half its time-out.
  if (HangAts.empty() || *HangAts.rbegin() > now) return false;
  return LastAnswer == TClock::time_point{} || LastAnswer + window <= now;
}

TDestinationGate::TClock::time_point TDestinationGate::TCalls::HangsAt(std::chrono::milliseconds window) const {
  TClock::time_point at = HangAts.empty() ? TClock::time_point{} : *HangAts.rbegin();
  if (LastAnswer != TClock::time_point{}) at = std::max(at, LastAnswer + window);
  return at;
}

const TDestinationGate::TCalls* TDestinationGate::JudgedBy(const std::string& destination, const std::string& key) {
  if (key.empty()) return &FDestinations[destination].Calls;
  const auto it = FKeyCalls.find(key + "\n" + destination);
  return it == FKeyCalls.end() ? nullptr : &it->second;
}

TDestinationGate::TVerdict TDestinationGate::Judge(const std::string& destination, const std::string& key,
                                                   TClock::time_point now, std::chrono::milliseconds window) {
  if (const TCalls* by = JudgedBy(destination, key); by && by->Hanging(now, window)) return TVerdict::Hanging;
  const TDestination& d = FDestinations[destination];
  const bool serviceFull = static_cast<int>(d.Calls.HangAts.size()) >= FLimits.PerDestination;
  bool keyFull = false;
  if (!key.empty()) {
    const auto it = FKeyCalls.find(key + "\n" + destination);
    keyFull = it != FKeyCalls.end() && static_cast<int>(it->second.HangAts.size()) >= FLimits.PerKeyDestination;
  }
  if (!serviceFull && !keyFull) return TVerdict::Enter;
  if (TOutsideCallPool::TStepAside::Possible()) return TVerdict::Wait;
  return serviceFull ? TVerdict::ServiceFull : TVerdict::KeyFull;
}

TDestinationGate::TClock::time_point TDestinationGate::Take(const std::string& destination, const std::string& key,
                                                            std::chrono::milliseconds window) {
  const TClock::time_point now = TClock::now();
  const TClock::time_point hangAt = now + window;
  FDestinations[destination].Calls.HangAts.insert(hangAt);
  if (!key.empty()) FKeyCalls[key + "\n" + destination].HangAts.insert(hangAt);
  return hangAt;
}

std::string TDestinationGate::RefusalText(TVerdict verdict, const std::string& destination) const {
  switch (verdict) {
    case TVerdict::Hanging:
      return "Serviço " + destination +
             " não responde: as chamadas em andamento passaram da metade do tempo-limite; tente novamente em"
             " instantes";
    case TVerdict::ServiceFull:
      return "Limite de chamadas simultâneas ao serviço " + destination + " atingido (" +
             std::to_string(FLimits.PerDestination) + "); tente novamente em instantes";
    case TVerdict::KeyFull:
      return "Limite de chamadas simultâneas da base ao serviço " + destination + " atingido (" +
             std::to_string(FLimits.PerKeyDestination) + "); tente novamente em instantes";
    default: return {};
  }
}

std::string TDestinationGate::Enter(const std::string& destination, const std::string& key,
                                    std::chrono::milliseconds threshold, TClock::time_point* hangAt) {
  const auto window = std::max(threshold, std::chrono::milliseconds(0));
  std::unique_lock<std::mutex> lk(FLock);
  TVerdict verdict = Judge(destination, key, TClock::now(), window);
  if (verdict == TVerdict::Enter) {
    *hangAt = Take(destination, key, window);
    return {};
  }
  if (verdict != TVerdict::Wait) {
    const TDestination& d = FDestinations[destination];
    if (d.Calls.HangAts.empty() && d.Waiting == 0) FDestinations.erase(destination);  // made by this look
    return RefusalText(verdict, destination);
  }
  // The pool's lock is never taken under ours.
  lk.unlock();
  std::string refusal;
  {
    const TOutsideCallPool::TStepAside aside;
    lk.lock();
    ++FDestinations[destination].Waiting;
    for (;;) {
      verdict = Judge(destination, key, TClock::now(), window);
      if (verdict != TVerdict::Wait) break;
      // Woken by a call that ends, or when the calls this one is judged by
      // may turn hanging (a key with none in flight: only by a call ending).
      const TCalls* by = JudgedBy(destination, key);
      const TClock::time_point hangs = by ? by->HangsAt(window) : TClock::time_point{};
      if (hangs > TClock::now())
        FLeft.wait_until(lk, hangs);
      else
        FLeft.wait(lk);
    }
    TDestination& d = FDestinations[destination];
    --d.Waiting;
    if (verdict == TVerdict::Enter) {
      // Its time starts now: the wait for the place was the server's.
      *hangAt = Take(destination, key, window);
    } else {
      refusal = RefusalText(verdict, destination);
    }
    if (d.Calls.HangAts.empty() && d.Waiting == 0) FDestinations.erase(destination);
    lk.unlock();
  }
  return refusal;
}

void TDestinationGate::Leave(const std::string& destination, const std::string& key, TClock::time_point hangAt,
                             bool answered) {
  {
    std::lock_guard<std::mutex> lk(FLock);
    const auto now = TClock::now();
    const auto leave = [&](TCalls& calls) {
      if (auto at = calls.HangAts.find(hangAt); at != calls.HangAts.end()) calls.HangAts.erase(at);
      if (answered) calls.LastAnswer = now;
    };
    if (auto it = FDestinations.find(destination); it != FDestinations.end()) {
      leave(it->second.Calls);
      if (it->second.Calls.HangAts.empty() && it->second.Waiting == 0) FDestinations.erase(it);
    }
    if (!key.empty())
      if (auto it = FKeyCalls.find(key + "\n" + destination); it != FKeyCalls.end()) {
        leave(it->second);
        if (it->second.HangAts.empty()) FKeyCalls.erase(it);
      }
  }
  FLeft.notify_all();
}

int TDestinationGate::Running(const std::string& destination) {
  std::lock_guard<std::mutex> lk(FLock);
  auto it = FDestinations.find(destination);
  return it == FDestinations.end() ? 0 : static_cast<int>(it->second.Calls.HangAts.size());
}

int TDestinationGate::Waiting(const std::string& destination) {
  std::lock_guard<std::mutex> lk(FLock);
  auto it = FDestinations.find(destination);
  return it == FDestinations.end() ? 0 : it->second.Waiting;
}

TDestinationGate& OutsideDestinations() {
  static TDestinationGate gate(
      TDestinationGate::LimitsFor(kDefaultOutsideWorkers, kDefaultTenantOutsideMax, kDefaultOutsideDestinationShare));
  return gate;
}

}  // namespace velmar
