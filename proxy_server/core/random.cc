#include "core/random.h"

#include <limits>
#include <unordered_set>

#include "core/errors.h"

namespace tavllm {
namespace {

// MT19937 parameters of the 2002 reference code (mt19937ar.c).
constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908b0dfU;
constexpr uint32_t kUpperMask = 0x80000000U;
constexpr uint32_t kLowerMask = 0x7fffffffU;

int bit_length(uint64_t v) {
  int n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

SeededRandom::SeededRandom(int64_t seed) {
  static_assert(std::tuple_size_v<decltype(mt_)> == kN, "state size is MT19937's N");
  // |seed| without overflow for INT64_MIN.
  uint64_t magnitude = seed < 0 ? uint64_t{0} - static_cast<uint64_t>(seed) : static_cast<uint64_t>(seed);
  std::vector<uint32_t> key;
  while (magnitude != 0) {
    key.push_back(static_cast<uint32_t>(magnitude & 0xffffffffU));
    magnitude >>= 32;
  }
  if (key.empty()) key.push_back(0);  // seed 0 is one zero word, not an empty key
  init_by_array(key);
}

void SeededRandom::init_genrand(uint32_t s) {
  mt_[0] = s;
  for (int i = 1; i < kN; ++i) {
    mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
  mti_ = kN;
}

void SeededRandom::init_by_array(const std::vector<uint32_t>& key) {
  init_genrand(19650218U);
  const size_t key_length = key.size();
  int i = 1;
  size_t j = 0;
  for (size_t k = (static_cast<size_t>(kN) > key_length ? kN : key_length); k != 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= kN) {
      mt_[0] = mt_[kN - 1];
      i = 1;
    }
    if (j >= key_length) j = 0;
  }
  for (int k = kN - 1; k != 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) - static_cast<uint32_t>(i);
    ++i;
    if (i >= kN) {
      mt_[0] = mt_[kN - 1];
      i = 1;
    }
  }
  mt_[0] = 0x80000000U;  // MSB is 1, assuring a non-zero initial array
}

uint32_t SeededRandom::next_u32() {
  static constexpr uint32_t kMag01[2] = {0U, kMatrixA};
  if (mti_ >= kN) {
    // mti_ == kN + 1 would mean "never seeded"; every constructor seeds.
    int kk = 0;
    for (; kk < kN - kM; ++kk) {
      const uint32_t y = (mt_[kk] & kUpperMask) | (mt_[kk + 1] & kLowerMask);
      mt_[kk] = mt_[kk + kM] ^ (y >> 1) ^ kMag01[y & 1U];
    }
    for (; kk < kN - 1; ++kk) {
      const uint32_t y = (mt_[kk] & kUpperMask) | (mt_[kk + 1] & kLowerMask);
      mt_[kk] = mt_[kk + (kM - kN)] ^ (y >> 1) ^ kMag01[y & 1U];
    }
    const uint32_t y = (mt_[kN - 1] & kUpperMask) | (mt_[0] & kLowerMask);
    mt_[kN - 1] = mt_[kM - 1] ^ (y >> 1) ^ kMag01[y & 1U];
    mti_ = 0;
  }
  uint32_t y = mt_[mti_++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= (y >> 18);
  return y;
}

uint32_t SeededRandom::draw_bits(int bits) {
  if (bits < 1 || bits > 32) throw ValueError("number of bits must be between 1 and 32");
  return next_u32() >> (32 - bits);
}

uint32_t SeededRandom::below(uint32_t bound) {
  if (bound == 0) throw ValueError("empty range for below()");
  // bit_length(bound), not of bound - 1: for bound 1 each draw is one bit and
  // the loop runs until a 0 comes, consuming outputs like the reference does.
  const int bits = bit_length(bound);
  uint32_t r = draw_bits(bits);
  while (r >= bound) r = draw_bits(bits);
  return r;
}

std::vector<size_t> SeededRandom::sample_positions(size_t n, size_t k) {
  if (k > n) throw ValueError("Sample larger than population or is negative");
  if (n > std::numeric_limits<uint32_t>::max()) throw ValueError("population too large to sample");
  std::vector<size_t> out;
  out.reserve(k);
  // Choice of algorithm: a working copy is cheaper for small populations,
  // a set of taken positions for large ones. The threshold must match the
  // reference exactly, since the two paths consume outputs differently.
  uint64_t setsize = 21;
  if (k > 5) {
    uint64_t power = 1;
    while (power < 3 * static_cast<uint64_t>(k)) power *= 4;
    setsize += power;
  }
  if (n <= setsize) {
    std::vector<size_t> pool(n);
    for (size_t i = 0; i < n; ++i) pool[i] = i;
    for (size_t i = 0; i < k; ++i) {
      const size_t j = below(static_cast<uint32_t>(n - i));
      out.push_back(pool[j]);
      pool[j] = pool[n - i - 1];
    }
  } else {
    std::unordered_set<size_t> taken;
    taken.reserve(k);
    for (size_t i = 0; i < k; ++i) {
      size_t j = below(static_cast<uint32_t>(n));
      while (taken.count(j) != 0) j = below(static_cast<uint32_t>(n));
      taken.insert(j);
      out.push_back(j);
    }
  }
  return out;
}

}  // namespace tavllm
