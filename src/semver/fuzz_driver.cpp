// A small coverage-guided fuzzing driver for LLVMFuzzerTestOneInput targets,
// for toolchains where libFuzzer cannot be used (g++ has no -fsanitize=fuzzer).
// The code under test is compiled with -fsanitize-coverage=trace-pc; each call
// of the hook below marks an edge (previous block, this block) in a bitmap, and
// an input that reaches a new edge or a new hit-count bucket joins the corpus.
//
//   semver_fuzz [-max_total_time=S] [-runs=N] [-seed=N] [-max_len=N] [CORPUS_DIR]
//   semver_fuzz FILE...            runs each file once (reproducing a crash)
//
// A crash (sanitizer report or abort) writes the input to crash-<hash> in the
// working directory. This file itself must not be compiled with coverage.
#include <sanitizer/common_interface_defs.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A power of two, so that masking with kMapSize - 1 yields a slot number. Two values below it stay
// below it when XORed, which keeps the index in the hook inside g_map.
constexpr size_t kMapSize = 1 << 16;
uint8_t g_map[kMapSize];
uintptr_t g_prev = 0;

// The input being run, for the crash handlers.
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  // The return address lies in the instrumented code and so identifies the block. The shifts fold
  // higher address bits into the sixteen that survive the mask.
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t cur = (pc ^ (pc >> 13) ^ (pc >> 27)) & (kMapSize - 1);
  ++g_map[cur ^ g_prev];
  // The shift gives an edge a direction: from 4 to 6 the slot is 6 ^ 2 = 4, from 6 to 4 it is 4 ^
  // 3 = 7. It also keeps blocks that jump to themselves from all sharing slot 0, since 6 ^ 3 = 5.
  g_prev = cur >> 1;
}

namespace {

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Writes the current input with async-signal-safe calls only.
void SaveCurrent() {
  if (g_current == nullptr) return;
  char name[] = "crash-0000000000000000";
  uint64_t h = Fnv1a(g_current, g_current_size);
  // The digits fill positions 21 down to 6, after the six bytes of "crash-", lowest four bits
  // last. A stack array holds the name because the heap may be unusable while the process is
  // dying.
  for (int i = 0; i < 16; ++i) name[21 - i] = "0123456789abcdef"[(h >> (4 * i)) & 0xF];
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < g_current_size) {
    ssize_t n = write(fd, g_current + off, g_current_size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
  const char msg[] = "\nfuzz driver: input written to ";
  (void)!write(2, msg, sizeof msg - 1);
  (void)!write(2, name, sizeof name - 1);
  (void)!write(2, "\n", 1);
}

void OnDeath() { SaveCurrent(); }

// Restoring the default action before raising the signal again lets the process still die from it.
// With this handler left in place it would be entered again.
void OnAbort(int sig) {
  SaveCurrent();
  signal(sig, SIG_DFL);
  raise(sig);
}

// AFL's hit-count buckets: a loop running 5 times or 50 times counts as new.
uint8_t Bucket(uint8_t n) {
  // Five hits give 4, fifty give 32 and two hundred give 128. From four hits up the result is a
  // single bit, so virgin_ can gather several buckets in one byte.
  if (n <= 3) return n;
  if (n <= 7) return 4;
  if (n <= 15) return 8;
  if (n <= 31) return 16;
  if (n <= 127) return 32;
  return 128;
}

const std::vector<std::string> kDictionary = {
    " ",   "||",   " || ", ".x",  ".x.x", ">=",  "<=",  "!=", "==", ">",  "<",  "!",  "=",   "-",   "+",
    ".",   "0",    "1",    "01",  "-0",   "x",   "X",   "*",  "~",  "^",  "\t", "\n", "a",   "\xff",
    "18446744073709551615", "18446744073709551616", "9223372036854775807", "99999999999999999999999",
    "\xd9\xa1", "\xef\xbc\x91", "\xc2\xa0", "\xe3\x80\x80", "1.2.3", "1.0.0-rc.1+b.01", "1.x", "1.2.x",
};

const std::vector<std::string> kSeeds = {
    "1.2.3",          "1.0.0-alpha.1+build.5", ">=1.0.0 <2.0.0 || 3.x", "!=1.2.x",  "> = 1.x.x",
    "1.2.3 - 2.0.0",  "1.0.0\n>=1.0.0 || <0.1.0", "18446744073709551615.0.0", "1.2.3-01", "<=1.x.3",
    "1.0.0+b-1\n1.0.0-rc-1",
};

// Holds the corpus and the coverage seen so far. Run measures an input and Add stores it; the
// caller connects the two. Add must have been called before Mutate, which indexes the corpus
// without checking that it has entries.
class Fuzzer {
 public:
  Fuzzer(uint64_t seed, size_t max_len) : rng_(seed), max_len_(max_len) {}

  // Runs one input; true when it reached something new.
  bool Run(const std::string& in) {
    std::memset(g_map, 0, sizeof g_map);
    g_prev = 0;
    g_current = reinterpret_cast<const uint8_t*>(in.data());
    g_current_size = in.size();
    LLVMFuzzerTestOneInput(g_current, g_current_size);
    // The string may be freed once Run returns, and a later abort in the driver must not save a
    // finished input as the cause.
    g_current = nullptr;
    ++execs_;
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; ++i) {
      if (g_map[i] == 0) continue;
      uint8_t b = Bucket(g_map[i]);
      // A slot's byte in virgin_ collects the buckets seen. With 1 stored, five hits give 4, no
      // bit is shared and the input counts as new; edges_ grows only when the byte was still zero.
      if ((virgin_[i] & b) == 0) {
        if (virgin_[i] == 0) ++edges_;
        virgin_[i] |= b;
        fresh = true;
      }
    }
    return fresh;
  }

  void Add(std::string in) { corpus_.push_back(std::move(in)); }

  std::string Mutate() {
    std::string s = corpus_[Pick(corpus_.size())];
    const int rounds = 1 + static_cast<int>(Pick(4));
    for (int r = 0; r < rounds; ++r) MutateOnce(s);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

  size_t execs() const { return execs_; }
  size_t edges() const { return edges_; }
  size_t corpus_size() const { return corpus_.size(); }

 private:
  // Uniform over 0 to n - 1. Without the zero case, n - 1 would wrap to the largest size_t and the
  // result could be any number.
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void MutateOnce(std::string& s) {
    const std::string& word = kDictionary[Pick(kDictionary.size())];
    switch (Pick(9)) {
      case 0:
        if (!s.empty()) s[Pick(s.size())] ^= static_cast<char>(1 << Pick(8));
        break;
      case 1:
        if (!s.empty()) s[Pick(s.size())] = static_cast<char>(Pick(256));
        break;
      case 2:
        s.insert(s.begin() + static_cast<long>(Pick(s.size() + 1)), static_cast<char>(Pick(256)));
        break;
      case 3:
        if (!s.empty()) {
          size_t at = Pick(s.size());
          // With five bytes and at = 3, two remain, so one or two are erased.
          s.erase(at, 1 + Pick(std::min<size_t>(8, s.size() - at)));
        }
        break;
      case 4:
        s.insert(Pick(s.size() + 1), word);
        break;
      case 5:
        if (!s.empty()) {
          size_t at = Pick(s.size());
          // Near the end fewer bytes are replaced than inserted, so the text can grow: a
          // three-byte word placed at the last byte adds two.
          s.replace(at, std::min(word.size(), s.size() - at), word);
        }
        break;
      case 6:
        if (!s.empty()) {
          size_t at = Pick(s.size());
          std::string chunk = s.substr(at, 1 + Pick(16));
          s.insert(Pick(s.size() + 1), chunk);
        }
        break;
      case 7: {
        const std::string& other = corpus_[Pick(corpus_.size())];
        size_t cut = Pick(s.size() + 1);
        s = s.substr(0, cut) + other.substr(Pick(other.size() + 1));
        break;
      }
      case 8:
        for (char& c : s) {
          if (c >= '0' && c <= '9' && Pick(3) == 0) c = static_cast<char>('0' + Pick(10));
        }
        break;
    }
  }

  std::mt19937_64 rng_;
  size_t max_len_;
  std::vector<std::string> corpus_;
  std::array<uint8_t, kMapSize> virgin_{};
  size_t execs_ = 0;
  size_t edges_ = 0;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Accepts the name only when '=' follows at once: -runs=5 sets 5, while -runs and -runsx=5 are
// refused and leave out alone. Text that is not a number gives 0.
bool Flag(std::string_view arg, std::string_view name, uint64_t& out) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  out = std::strtoull(std::string(arg.substr(name.size() + 1)).c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t max_time = 60, runs = 0, seed = 1, max_len = 256;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (Flag(a, "-max_total_time", max_time) || Flag(a, "-runs", runs) || Flag(a, "-seed", seed) ||
        Flag(a, "-max_len", max_len)) {
      continue;
    }
    if (a.starts_with("-")) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
    paths.emplace_back(a);
  }

  __sanitizer_set_death_callback(OnDeath);
  signal(SIGABRT, OnAbort);

  std::filesystem::path corpus_dir;
  std::vector<std::string> inputs(kSeeds);
  // The last directory named receives new inputs, while files from each one join the starting
  // inputs. A path that is not a directory is run once as a file.
  for (const auto& p : paths) {
    if (std::filesystem::is_directory(p)) {
      corpus_dir = p;
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) inputs.push_back(ReadFile(e.path()));
      }
    } else {  // reproduce mode
      std::string in = ReadFile(p);
      std::printf("running %s (%zu bytes)\n", p.c_str(), in.size());
      g_current = reinterpret_cast<const uint8_t*>(in.data());
      g_current_size = in.size();
      LLVMFuzzerTestOneInput(g_current, g_current_size);
    }
  }
  // Plain files alone end here; with no path at all, or with a directory among them, fuzzing goes
  // on.
  if (!paths.empty() && corpus_dir.empty()) return 0;

  Fuzzer fuzzer(seed, max_len);
  for (std::string& in : inputs) {
    // Run comes first because Add takes the string away. Starting inputs are kept even when they
    // bring nothing new, but their coverage is recorded, so mutants must go beyond it.
    fuzzer.Run(in);
    fuzzer.Add(std::move(in));
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto last_report = start;
  for (;;) {
    const auto now = Clock::now();
    // A run limit replaces the time limit and counts the starting inputs: with -runs=100 and no
    // directory, the 11 seeds leave 89 mutants.
    if (runs != 0 && fuzzer.execs() >= runs) break;
    if (runs == 0 && now - start >= std::chrono::seconds(max_time)) break;
    std::string in = fuzzer.Mutate();
    if (fuzzer.Run(in)) {
      if (!corpus_dir.empty()) {
        uint64_t h = Fnv1a(reinterpret_cast<const uint8_t*>(in.data()), in.size());
        std::ofstream(corpus_dir / std::to_string(h), std::ios::binary) << in;
      }
      fuzzer.Add(std::move(in));
    }
    if (now - last_report >= std::chrono::seconds(10)) {
      last_report = now;
      double secs = std::chrono::duration<double>(now - start).count();
      std::printf("#%zu edges: %zu corpus: %zu exec/s: %.0f\n", fuzzer.execs(), fuzzer.edges(),
                  fuzzer.corpus_size(), fuzzer.execs() / secs);
      std::fflush(stdout);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("done: %zu runs in %.0f s, edges: %zu, corpus: %zu, no crash\n", fuzzer.execs(), secs,
              fuzzer.edges(), fuzzer.corpus_size());
  return 0;
}
