// The reply buffer of a connection under the server's fixed 256 KiB mmap
// threshold: page faults and CPU per 2.5 MB reply when each reply is built in
// a string of its own, copied into the output buffer and the buffer freed
// (./reply_buffers), against the reply written into a buffer that keeps its
// room (./reply_buffers lean). Two threads, as two request workers.
#include <malloc.h>
#include <sys/resource.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
static void reply(std::string& out, size_t bytes) {
  const std::string row(250, 'x');
  for (size_t n = 0; n < bytes; n += row.size()) out += row;
}
int main(int argc, char**) {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const bool lean = argc > 1;
  const int iters = 40;
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&] {
      std::string fout;
      for (int i = 0; i < iters; ++i) {
        if (lean) {
          reply(fout, 2'500'000);  // written where it goes, room kept
          fout.clear();
        } else {
          std::string s;
          s.reserve(256);
          reply(s, 2'500'000);  // ToJSON's string
          fout.append(s);       // copied into the output buffer
          fout.clear();
          fout.shrink_to_fit();  // freed after a large reply
        }
      }
    });
  for (auto& t : ts) t.join();
  auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &r1);
  const double cpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) * 1e6 +
                     (r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec);
  const double sys = (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) * 1e6 + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec);
  std::printf("%s: %.0f us CPU/reply (%.0f sys), %.0f minor faults/reply, wall %.0f ms\n", lean ? "lean" : "old ",
              cpu / (2 * iters), sys / (2 * iters), double(r1.ru_minflt - r0.ru_minflt) / (2 * iters),
              std::chrono::duration<double, std::milli>(t1 - t0).count());
}
