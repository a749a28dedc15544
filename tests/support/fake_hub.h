// A loopback stand-in for the Hub's dataset rows service.
//
// Serves GET /splits?dataset=&config= and GET /rows?dataset=&config=&split=
// &offset=&length= in the service's answer format from splits registered in
// memory or read from a fixture folder; anything unknown is a 404. A tamper
// hook may change any answer before it is sent (faults, truncated cells,
// gaps). Every request is recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace tavllm::testing {

struct HubCall {
  std::string endpoint;  // "splits" or "rows"
  std::string dataset;
  std::string config;
  std::string split;  // "" for "splits"
  int64_t offset = 0;
  int64_t length = 0;
};

class FakeHub {
 public:
  // `status` and `body` hold the answer about to be sent.
  using Tamper = std::function<void(const HubCall& call, int& status, Json& body)>;

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  void add_split(const std::string& dataset, const std::string& config, const std::string& split, Json rows);
  // Reads <root>/<dataset with "/" written "__">/<config>/<split>.json files.
  void add_directory(const std::filesystem::path& root);
  void set_tamper(Tamper tamper);

  std::vector<HubCall> calls() const;
  // The base address to give a client.
  std::string base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavllm::testing
