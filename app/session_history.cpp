#include "app/session_history.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace orvik::app {

namespace {

double tenthsOf(int64_t part, int64_t whole) {
  if (whole <= 0) return 0;
  return std::round(double(part) / double(whole) * 1000) / 10;
}

}  // namespace

void sessionTally::add(const sessionTally& o) {
  savedSumMs += o.savedSumMs;
  savedRounds += o.savedRounds;
  tunnelTries += o.tunnelTries;
  tunnelLost += o.tunnelLost;
  directTries += o.directTries;
  directLost += o.directLost;
}

sessionSummary summarize(std::string start, int64_t seconds, std::string region, std::string linkID,
                         const sessionTally& t) {
  sessionSummary s;
  s.start = std::move(start);
  s.seconds = seconds < 0 ? 0 : seconds;
  s.region = std::move(region);
  s.linkID = std::move(linkID);
  if (t.savedRounds > 0) s.savedMs = std::llround(t.savedSumMs / double(t.savedRounds));
  s.loss = tenthsOf(t.tunnelLost, t.tunnelTries);
  s.directLoss = tenthsOf(t.directLost, t.directTries);
  return s;
}

void keepSession(std::vector<sessionSummary>& list, sessionSummary s) {
  list.insert(list.begin(), std::move(s));
  if (list.size() > kSessionsKept) list.resize(kSessionsKept);
}

nlohmann::json sessionsJson(const std::vector<sessionSummary>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const sessionSummary& s : list) {
    out.push_back({{"start", s.start},
                   {"seconds", s.seconds},
                   {"region", s.region},
                   {"link_id", s.linkID},
                   {"saved_ms", s.savedMs ? nlohmann::json(*s.savedMs) : nlohmann::json(nullptr)},
                   {"loss", s.loss},
                   {"direct_loss", s.directLoss}});
  }
  return out;
}

std::vector<sessionSummary> sessionsFromJson(const nlohmann::json& v) {
  std::vector<sessionSummary> out;
  if (!v.is_array()) return out;
  for (const nlohmann::json& e : v) {
    if (!e.is_object()) continue;
    auto str = [&](const char* k) { return e.contains(k) && e[k].is_string() ? e[k].get<std::string>() : std::string(); };
    auto num = [&](const char* k) { return e.contains(k) && e[k].is_number() ? e[k].get<double>() : 0.0; };
    sessionSummary s;
    s.start = str("start");
    if (s.start.empty()) continue;
    s.seconds = e.contains("seconds") && e["seconds"].is_number_integer() ? e["seconds"].get<int64_t>() : 0;
    s.region = str("region");
    s.linkID = str("link_id");
    if (e.contains("saved_ms") && e["saved_ms"].is_number_integer()) s.savedMs = e["saved_ms"].get<int64_t>();
    s.loss = num("loss");
    s.directLoss = num("direct_loss");
    out.push_back(std::move(s));
    if (out.size() == kSessionsKept) break;
  }
  return out;
}

}  // namespace orvik::app
