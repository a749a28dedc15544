// The seeded random source behind every reproducible sample.
//
// MT19937 of the 2002 reference code, seeded by array from the absolute
// value of the seed split into 32-bit words (least significant first; one
// zero word for seed 0), with the bounded draws and `sample` of scripting
// languages' standard random module, so stored samples are reproducible
// byte for byte. Seed 42 gives 2746317213, 478163327, 107420369 first.
//
// Not thread-safe: one generator per sampling call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavllm {

class SeededRandom {
 public:
  explicit SeededRandom(int64_t seed);

  // Next tempered 32-bit output.
  uint32_t next_u32();
  // The top `bits` bits (1..32) of the next output.
  uint32_t draw_bits(int bits);
  // Uniform draw in [0, bound), bound >= 1, by rejection on bit_length(bound) bits.
  uint32_t below(uint32_t bound);

  // k distinct positions of a population of n (0 <= k <= n), in the order
  // drawn. Throws ValueError when k > n.
  std::vector<size_t> sample_positions(size_t n, size_t k);

  // k distinct elements of `population`, in the order drawn.
  template <typename T>
  std::vector<T> sample(const std::vector<T>& population, size_t k) {
    std::vector<T> out;
    out.reserve(k);
    for (size_t i : sample_positions(population.size(), k)) out.push_back(population[i]);
    return out;
  }

 private:
  void init_genrand(uint32_t s);
  void init_by_array(const std::vector<uint32_t>& key);
  std::array<uint32_t, 624> mt_{};
  int mti_ = 625;
};

}  // namespace tavllm
