// The reference backend: the service's HTTP API over SQLite, for development and tests.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/backend/db.h"

namespace backend {

struct Options {
  std::string dbPath = ":memory:";
  // JSON seed loaded into an empty database.
  std::string seedPath;
  // One-time codes are appended here ("<email> <code>" per line); no mail is sent.
  std::string outboxPath;
  // When set, every catalogue entry's OpenVPN configuration (and its credentials, when given)
  // is replaced by these, so a demo can point all servers at a local test server.
  std::string ovpnConfigOverride;
  std::string ovpnUsernameOverride;
  std::string ovpnPasswordOverride;
  // Served over HTTPS; only changes the addresses the server writes about itself.
  bool tls = false;
  // What "app-version" answers: "seed" (the seeded record as it is), "none"
  // (404, no version published), "optional" or "forced" (the seeded record
  // with "force_update" false or true).
  std::string appVersionMode = "seed";
  int maxDevicesPerUser = 3;
  int otpLifetimeSeconds = 600;
  int otpMaxAttempts = 5;
  // Seconds since the epoch; a seam for tests.
  std::function<int64_t()> now;
};

class Backend {
 public:
  // Opens (and when empty, seeds) the database. Throws on unusable options or seed.
  explicit Backend(Options opts);

  // Registers every route on `server`.
  void Mount(httplib::Server& server);

 private:
  struct Caller;
  Caller Authenticate(const httplib::Request& req);

  void Seed(const nlohmann::json& seed);
  nlohmann::json Document(const std::string& name, nlohmann::json fallback);
  nlohmann::json UserJson(int64_t id);
  std::string IssueToken(int64_t userId);
  int64_t Now() const;
  // The seeded text with "{base}" replaced by this server's own address.
  nlohmann::json WithBase(const nlohmann::json& doc, const httplib::Request& req) const;

  void Servers(const httplib::Request&, httplib::Response&);
  void Settings(const httplib::Request&, httplib::Response&);
  void Psiphon(const httplib::Request&, httplib::Response&);
  void UserActive(const httplib::Request&, httplib::Response&);
  void SaveData(const httplib::Request&, httplib::Response&);
  void GetUser(const httplib::Request&, httplib::Response&);
  void Login(const httplib::Request&, httplib::Response&);
  void Register(const httplib::Request&, httplib::Response&);
  void SendOtp(const httplib::Request&, httplib::Response&);
  void ResetPassword(const httplib::Request&, httplib::Response&);
  void ProfileUpdate(const httplib::Request&, httplib::Response&);
  void DeviceReport(const httplib::Request&, httplib::Response&);
  void Popups(const httplib::Request&, httplib::Response&);
  void RecommendApps(const httplib::Request&, httplib::Response&);
  void AppVersion(const httplib::Request&, httplib::Response&);
  void IpDetails(const httplib::Request&, httplib::Response&);
  void SampleVideoFile(const httplib::Request&, httplib::Response&);
  void Terms(const httplib::Request&, httplib::Response&);
  void Download(const httplib::Request&, httplib::Response&);

  Options opts_;
  std::mutex mu_;  // one SQLite connection shared by the server's worker threads
  std::unique_ptr<Db> db_;
  std::string sampleVideo_;
};

// The app-version modes Options accepts.
bool ValidAppVersionMode(const std::string& mode);

}  // namespace backend
