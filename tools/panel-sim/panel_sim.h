// A panel simulator: the panel server's endpoints over local HTTP(S), driven by a scenario.
//
// Serves the configuration, one-time codes, plans, payments, the version and file downloads from
// a JSON scenario (see README.md), and injects faults per endpoint: a status, a delay, a body that
// is not JSON, an oversized body, a dropped connection. Tests start it in process on port 0; the
// panel-sim program does the same from a scenario file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik::panelsim {

struct Fault {
  int status = 0;                   // 0: the endpoint's own status
  int delayMs = 0;                  // before answering (cut short by Stop)
  std::optional<std::string> body;  // replaces the endpoint's body
  bool notJSON = false;             // a body that is not JSON
  size_t oversize = 0;              // pads the reply to at least this many bytes, still valid JSON
  bool drop = false;                // close the connection without an answer
  int times = 0;                    // how many requests it applies to; 0: all
};

// One request as the simulator received it.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // the decoded value of "a", the payment reference
  std::string authorization;
  std::string contentType;
  std::string body;
};

class PanelSim {
 public:
  // `scenario` is the JSON text; files named in it are relative to `baseDir`.
  static Result<std::unique_ptr<PanelSim>> FromJSON(std::string_view scenario, std::string baseDir = ".");
  static Result<std::unique_ptr<PanelSim>> FromFile(const std::string& path);
  ~PanelSim();

  // Listens on address:port (port 0 picks one); with a certificate and key, HTTPS.
  Result<uint16_t> Start(const std::string& address = "127.0.0.1", uint16_t port = 0, const std::string& certFile = "",
                         const std::string& keyFile = "");
  void Stop();
  // "http://127.0.0.1:PORT" (or https).
  std::string baseURL() const;
  uint16_t port() const;

  // Faults by endpoint path (without the query).
  void setFault(const std::string& path, Fault f);
  void clearFaults();

  std::vector<Request> requests() const;
  void clearRequests();

 private:
  PanelSim();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::panelsim
