// web/v1: every chunk serves 240 synthetic HTTP GET requests (generate, parse,
// route, render an HTML page, compress it at level 1 when asked) and folds the
// CRC-32 and length of each response into the value. Registered as "web".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/workload.h"
#include "flate/writer.h"
#include "workloads/web_headers.h"

namespace workloads {

// Tables shared read-only by every web worker, built once per process.
struct webTables {
  std::vector<uint64_t> sessions;                  // 2^21 visitor values
  std::map<std::string, int, std::less<>> routes;  // route path -> index
  std::vector<std::string> paths;                  // the 64 paths by index
};

// The shared tables; the first caller builds them, concurrent callers wait.
const webTables& webData();

inline constexpr std::array<std::string_view, 6> langs = {"en", "ja", "de", "fr", "pt", "ko"};

// The Host header's name. The parser stores it and nothing reads it, so it
// never reaches a value.
inline constexpr std::string_view kWebHost = "www.example.com";

class WebWorkload final : public bench::Workload, public bench::Preparer {
 public:
  uint64_t ChunkParam(const bench::Hash& seed, uint64_t idx) const override;
  std::string Name() const override { return "web/v1"; }
  std::unique_ptr<bench::Worker> NewWorker() const override;
  // Builds the web tables and the shared word list.
  void Prepare() const override;
};

// One thread's server: a level-1 writer and every buffer of a request's path
// from bytes to response, reused from one request to the next.
class webWorker final : public bench::Worker {
 public:
  explicit webWorker(std::string_view host = kWebHost);
  uint64_t Compute(uint64_t p) override;
  // The response to request r (0 to 239) of the chunk with parameter p. The
  // bytes stay valid until the next call.
  std::span<const uint8_t> Serve(uint64_t p, uint32_t r);

 private:
  struct param {
    std::string_view key;
    std::string value;  // '+' already turned into ' '
  };

  void genRequest(uint64_t p, uint32_t r);
  // Parses req_ into method_, path_, params_ and headers_.
  void parseRequest();
  void renderPage(int route, uint64_t id, uint64_t visitor);

  std::vector<uint8_t> out_;
  flate::VectorSink sink_;
  std::unique_ptr<flate::Writer> fw_;
  std::string host_;

  std::string req_;
  std::string_view method_, path_;
  std::vector<param> params_;
  size_t nParams_ = 0;
  webHeaders headers_;
  std::string page_;
  std::vector<uint8_t> resp_;
};

}  // namespace workloads
