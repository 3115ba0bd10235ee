/*
 * Serves an app's HTTP API from a SQLite database that holds JSON documents, user accounts, login
 * tokens, devices and one-time codes. The constructor opens the database, creates the tables and
 * seeds it when it has no documents; Mount then ties URLs to handler methods. Those handlers run
 * one at a time under a shared mutex, and an exception in one becomes a 500 reply. Handlers tied
 * to an account authenticate first, compare the user ID in the request with the token's owner,
 * check the input, and then write and answer as JSON.
 */
#include "tools/backend/backend.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

#include "tools/backend/chat_pages.h"
#include "tools/backend/sample_images.h"
#include "tools/backend/sample_video.h"
#include "tools/backend/secrets.h"

namespace backend {

using json = nlohmann::json;

namespace {

// Workers log at the same time and tests read the log line by line: one
// write per line keeps lines whole.
void LogLine(const std::string& text) {
  // Shared by all callers and created on first use. The line is put together before the lock is
  // taken, so the lock covers just the write and the flush.
  static std::mutex lock;
  const std::string line = text + "\n";
  std::lock_guard<std::mutex> hold(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS documents (name TEXT PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  image TEXT,
  data_use INTEGER NOT NULL DEFAULT 0,
  time_duration INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS user_devices (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  device_name TEXT,
  last_login INTEGER NOT NULL,
  PRIMARY KEY (user_id, device_id));
CREATE TABLE IF NOT EXISTS otps (
  email TEXT PRIMARY KEY COLLATE NOCASE,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS device_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  device_name TEXT,
  os_version TEXT,
  platform TEXT,
  language TEXT,
  user_id TEXT,
  created_at INTEGER NOT NULL);
)sql";

// Used for an unknown address as well as a wrong password, so the reply does not tell the two
// apart.
const char* kInvalidLogin = "Invalid Email or Password";
const char* kUserNotFound = "User Not Found!";
const char* kMaxDevices = "You have reached the maximum allowed device logins";
const char* kEmailTaken = "The email has already been taken.";
const char* kEmailInvalid = "The email field must be a valid email address.";
const char* kPasswordMismatch = "The password field confirmation does not match.";
const char* kPasswordShort = "The password field must be at least 6 characters.";
const char* kBadOtp = "Invalid or expired OTP";

// dump() throws on text that is not valid UTF-8. The wrapper in Mount then replaces the status set
// here with a 500.
void Send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The text is a JSON value because it may be one string or the list that Messages builds. Some
// handlers refuse with status 200, so a client has to look at "type" and not just at the status.
void Refuse(httplib::Response& res, int status, const json& text) {
  Send(res, status, json{{"type", "error"}, {"text", text}});
}

void Unauthenticated(httplib::Response& res) {
  Send(res, 401, json{{"message", "Unauthenticated."}});
}

// A form field from either a multipart or a URL-encoded body.
std::optional<std::string> Field(const httplib::Request& req, const std::string& name) {
  // Multipart parts are stored apart from ordinary parameters, so the two need separate lookups. A
  // missing field gives nullopt, while a field sent empty gives an empty string; DeviceReport
  // stores these differently.
  if (req.is_multipart_form_data()) {
    if (req.has_file(name)) return req.get_file_value(name).content;
    return std::nullopt;
  }
  if (req.has_param(name)) return req.get_param_value(name);
  return std::nullopt;
}

std::optional<json> JsonBody(const httplib::Request& req) {
  // The false argument turns parse errors into a discarded value instead of an exception. Arrays
  // and bare values are refused too, because Str looks members up by key.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Text of a JSON value: strings as they are, numbers in decimal, anything else empty.
std::string Str(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A client may send an ID as 12 or "12" and both read as "12". A missing key, null, true or 1.5
  // reads as empty, which the handlers treat like a field that was not sent.
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return {};
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  // For a string of nothing but blanks the search finds no position and the erase clears it, so
  // the second search needs its own case for npos. "  a b \n" becomes "a b".
  s.erase(0, s.find_first_not_of(ws));
  auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

bool ValidEmail(const std::string& email) {
  static const std::regex re(R"(^[^@\s]+@[^@\s]+\.[^@\s.]+$)");
  return email.size() <= 254 && std::regex_match(email, re);
}

std::optional<int64_t> ParseCount(const std::string& s) {
  // Eighteen digits fit in 64 bits, so stoll below cannot overflow or throw. Signs, blanks and
  // decimals are refused; "007" gives 7.
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(s);
}

// One message as text, several as a list, as the app reads both.
json Messages(const std::vector<std::string>& msgs) {
  if (msgs.size() == 1) return msgs[0];
  return json(msgs);
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty, since an empty one matches at each position
  // without end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

// Separates a request without a token (kAnonymous) from one whose token is unknown or malformed
// (kInvalid). Some handlers serve the first and refuse the second. userId has a meaning only with
// kUser.
struct Backend::Caller {
  enum Kind { kAnonymous, kUser, kInvalid } kind = kAnonymous;
  int64_t userId = 0;
};

// The modes act in AppVersion: "seed" serves the stored record as it is, "none" answers 404, and
// "optional" and "forced" set force_update to false or true.
bool ValidAppVersionMode(const std::string& mode) {
  return mode == "seed" || mode == "none" || mode == "optional" || mode == "forced";
}

// opts has been moved from by the time the body runs, so the body reads opts_. The mode is checked
// before the database is opened, so a bad mode fails without touching the file.
Backend::Backend(Options opts) : opts_(std::move(opts)), sampleVideo_(SampleVideo()) {
  if (!ValidAppVersionMode(opts_.appVersionMode))
    throw std::runtime_error("unknown app-version mode " + opts_.appVersionMode);
  // A caller can supply its own clock, in seconds, to control code expiry and timestamps. Without
  // one, the system clock's seconds since the epoch are used.
  if (!opts_.now) {
    opts_.now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  db_ = std::make_unique<Db>(opts_.dbPath);
  db_->Exec("PRAGMA journal_mode = WAL");
  // WAL with NORMAL sync stays consistent after a crash and avoids an fsync per write.
  db_->Exec("PRAGMA synchronous = NORMAL");
  // One transaction around the whole schema, so a start that breaks off midway does not leave half
  // of the tables.
  db_->Exec(std::string("BEGIN;") + kSchema + "COMMIT;");
  Stmt seeded(db_->Raw(), "SELECT COUNT(*) FROM documents");
  seeded.Step();
  // The documents table alone decides whether to seed. A restart on a filled database therefore
  // keeps its contents and does not read the seed file.
  if (seeded.Int(0) == 0 && !opts_.seedPath.empty()) {
    std::ifstream in(opts_.seedPath);
    if (!in) throw std::runtime_error("cannot read seed " + opts_.seedPath);
    json seed = json::parse(in, nullptr, false);
    if (seed.is_discarded() || !seed.is_object())
      throw std::runtime_error("seed is not a JSON object");
    Seed(seed);
  }
}

int64_t Backend::Now() const { return opts_.now(); }

json Backend::WithBase(const json& doc, const httplib::Request& req) const {
  // Escaped as a JSON string, so a strange Host header cannot change the document's shape.
  std::string base =
      json((opts_.tls ? "https://" : "http://") + req.get_header_value("Host")).dump();
  // dump() wraps the string in quotes. They are cut off because the text goes inside strings that
  // already have their own.
  base = base.substr(1, base.size() - 2);
  std::string text = doc.dump();
  ReplaceAll(text, "{base}", base);
  return json::parse(text);
}

void Backend::Seed(const json& seed) {
  // Documents and users go in together or not at all. After the rollback the exception goes on to
  // the constructor's caller, so no backend starts on a partial seed.
  db_->Exec("BEGIN");
  try {
    // A name missing from the seed is skipped, and its handler later answers with the fallback
    // that it gives to Document.
    for (const char* name : {"settings", "psiphon_config", "servers", "popups", "recommend_apps",
                             "app_version", "ip_details"}) {
      if (seed.contains(name))
        db_->Run("INSERT OR REPLACE INTO documents VALUES (?, ?)", {name, seed[name].dump()});
    }
    for (const auto& u : seed.value("users", json::array())) {
      std::string pw = Str(u, "password");
      // Throwing here also undoes the documents and users inserted before this one.
      if (pw.empty()) throw std::runtime_error("seed user without password");
      db_->Run(
          "INSERT INTO users (name, email, password_hash, image, data_use, time_duration, status, "
          "created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {Str(u, "name"), Str(u, "email"), HashPassword(pw),
           u.contains("image") && u["image"].is_string() ? DbValue(u["image"].get<std::string>())
                                                         : DbValue(nullptr),
           u.value("data_use", int64_t{0}), u.value("time_duration", int64_t{0}),
           u.value("status", int64_t{0}), Now()});
    }
    db_->Exec("COMMIT");
  } catch (...) {
    db_->Exec("ROLLBACK");
    throw;
  }
}

// Returns the fallback both when the row is missing and when its body does not parse, so handlers
// need no error path of their own for either.
json Backend::Document(const std::string& name, json fallback) {
  Stmt st(db_->Raw(), "SELECT body FROM documents WHERE name = ?");
  st.Bind(1, name);
  if (!st.Step()) return fallback;
  json j = json::parse(st.Text(0), nullptr, false);
  return j.is_discarded() ? fallback : j;
}

// Gives JSON null when the user does not exist, which GetUser turns into a 404. The password hash
// is left out of the query, so it cannot end up in a reply built from this.
json Backend::UserJson(int64_t id) {
  Stmt st(db_->Raw(),
          "SELECT id, name, email, image, data_use, time_duration, status, active FROM users WHERE "
          "id = ?");
  st.Bind(1, id);
  if (!st.Step()) return nullptr;
  return json{{"id", st.Int(0)},       {"name", st.IsNull(1) ? json(nullptr) : json(st.Text(1))},
              {"email", st.Text(2)},   {"image", st.IsNull(3) ? json(nullptr) : json(st.Text(3))},
              {"data_use", st.Int(4)}, {"time_duration", st.Int(5)},
              {"status", st.Int(6)},   {"active", st.Int(7)}};
}

// The database holds just the SHA-256 of the token, so the plain token exists only in the reply
// and cannot be read back. Authenticate hashes what the client sends and looks up the result. A
// further login adds a row and leaves earlier tokens valid.
std::string Backend::IssueToken(int64_t userId) {
  std::string token = NewToken();
  db_->Run("INSERT INTO tokens VALUES (?, ?, ?)", {Sha256Hex(token), userId, Now()});
  return token;
}

Backend::Caller Backend::Authenticate(const httplib::Request& req) {
  Caller c;
  // Header values arrive trimmed, so the signed-out "Bearer " reads as "Bearer".
  std::string auth = Trim(req.get_header_value("Authorization"));
  if (auth.empty() || auth == "Bearer") return c;
  // Tests for the prefix, with case: "Basic abc" and "bearer abc" both count as invalid, not as
  // signed out.
  if (auth.rfind("Bearer ", 0) != 0) {
    c.kind = Caller::kInvalid;
    return c;
  }
  // Seven is the length of "Bearer " with its space.
  std::string token = Trim(auth.substr(7));
  if (token.empty()) return c;  // signed-out apps send "Bearer " with nothing after it
  Stmt st(db_->Raw(), "SELECT user_id FROM tokens WHERE token_hash = ?");
  st.Bind(1, Sha256Hex(token));
  if (st.Step()) {
    c.kind = Caller::kUser;
    c.userId = st.Int(0);
  } else {
    c.kind = Caller::kInvalid;
  }
  return c;
}

// The routes keep a pointer to this object, so the Backend must outlive the server's use of them.
void Backend::Mount(httplib::Server& server) {
  // Turns a member function into a route callback with the lock and the error handling around it.
  // A new endpoint that touches db_ should be registered through it, because the handlers take no
  // lock themselves.
  auto route = [this](void (Backend::*fn)(const httplib::Request&, httplib::Response&)) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      // Held for the whole handler, so a check and the write that follows it cannot be split by
      // another request. A handler must not lock mu_ again, or it would block itself.
      std::lock_guard<std::mutex> lock(mu_);
      try {
        (this->*fn)(req, res);
      } catch (const std::exception& e) {
        LogLine("backend: " + req.method + " " + req.path + ": " + e.what());
        // The exception's text goes to the log, and the client gets a fixed message. This
        // overwrites whatever status and body the handler had set.
        Refuse(res, 500, "Server Error");
      }
    };
  };
  server.Get("/api/server/all", route(&Backend::Servers));
  server.Get("/api/setting-data", route(&Backend::Settings));
  server.Get("/api/psiphon-config", route(&Backend::Psiphon));
  server.Post("/api/user-active", route(&Backend::UserActive));
  server.Post("/api/save-data", route(&Backend::SaveData));
  // The group matches one path segment, and GetUser reads it as matches[1].
  server.Get(R"(/api/users/([^/]+))", route(&Backend::GetUser));
  server.Post("/api/login", route(&Backend::Login));
  server.Post("/api/register", route(&Backend::Register));
  server.Post("/api/forget-password-get-otp", route(&Backend::SendOtp));
  server.Post("/api/forget-password-update", route(&Backend::ResetPassword));
  server.Post("/api/profile-update", route(&Backend::ProfileUpdate));
  server.Post("/api/device/report", route(&Backend::DeviceReport));
  server.Get("/api/popups", route(&Backend::Popups));
  server.Get("/api/recommend-apps", route(&Backend::RecommendApps));
  server.Get("/api/app-version", route(&Backend::AppVersion));
  server.Get("/api/ip-details", route(&Backend::IpDetails));
  server.Get("/media/notice-sample.avi", route(&Backend::SampleVideoFile));
  server.Get("/terms-and-condition", route(&Backend::Terms));
  MountChatPages(server);
  MountSampleImages(server);
  server.Get("/download", route(&Backend::Download));
  // Also called for error replies that a handler has already written. The test for an empty body
  // keeps those and fills in just the bare ones, such as an unmatched path.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) Refuse(res, res.status, res.status == 404 ? "Not Found" : "Error");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // Only the request line and status: bodies carry passwords and codes.
    LogLine(req.method + " " + req.path + " " + std::to_string(res.status));
  });
}

void Backend::Servers(const httplib::Request& req, httplib::Response& res) {
  // Signed-out callers get the list too. A token that is sent but not known is refused, which
  // tells the app that its session has ended.
  if (Authenticate(req).kind == Caller::kInvalid) return Unauthenticated(res);
  json servers = Document("servers", json::array());
  // The user name and password overrides take effect only together with a configuration override.
  // They change the reply, not the stored document.
  if (!opts_.ovpnConfigOverride.empty()) {
    for (auto& s : servers) {
      if (!s.is_object()) continue;
      s["server_address"] = opts_.ovpnConfigOverride;
      if (!opts_.ovpnUsernameOverride.empty()) s["username"] = opts_.ovpnUsernameOverride;
      if (!opts_.ovpnPasswordOverride.empty()) s["password"] = opts_.ovpnPasswordOverride;
    }
  }
  Send(res, 200, servers);
}

void Backend::Settings(const httplib::Request& req, httplib::Response& res) {
  if (Authenticate(req).kind == Caller::kInvalid) return Unauthenticated(res);
  Send(res, 200, WithBase(Document("settings", json::object()), req));
}

void Backend::Psiphon(const httplib::Request&, httplib::Response& res) {
  // Needs no token. Without a stored document the answer is {"enabled": false}.
  Send(res, 200, Document("psiphon_config", json{{"enabled", false}}));
}

void Backend::UserActive(const httplib::Request& req, httplib::Response& res) {
  Caller c = Authenticate(req);
  if (c.kind != Caller::kUser) return Unauthenticated(res);
  // A missing or malformed ID becomes nullopt and gets the same 403 as another user's ID.
  auto uid = ParseCount(Field(req, "user_id").value_or(""));
  if (!uid || *uid != c.userId) return Refuse(res, 403, "Unauthorized");
  std::string active = Field(req, "active").value_or("");
  if (active != "0" && active != "1") return Refuse(res, 422, "The active field must be 0 or 1.");
  // The comparison turns "1" into 1 and "0" into 0; the check above has ruled out other values.
  db_->Run("UPDATE users SET active = ? WHERE id = ?", {int64_t{active == "1"}, c.userId});
  Send(res, 200, json{{"type", "success"}, {"text", "Status updated"}});
}

void Backend::SaveData(const httplib::Request& req, httplib::Response& res) {
  Caller c = Authenticate(req);
  if (c.kind != Caller::kUser) return Unauthenticated(res);
  auto uid = ParseCount(Field(req, "user_id").value_or(""));
  if (!uid || *uid != c.userId) return Refuse(res, 403, "Unauthorized");
  auto dataUse = ParseCount(Field(req, "data_use").value_or(""));
  auto duration = ParseCount(Field(req, "time_duration").value_or(""));
  // Both numbers must be valid before the update, so a bad one does not leave the other stored
  // alone.
  if (!dataUse || !duration)
    return Refuse(res, 422, "The data use and time duration must be whole numbers.");
  // The app sends its running totals, not increments.
  db_->Run("UPDATE users SET data_use = ?, time_duration = ? WHERE id = ?",
           {*dataUse, *duration, c.userId});
  Send(res, 200, json{{"type", "success"}, {"text", "Data saved"}});
}

void Backend::GetUser(const httplib::Request& req, httplib::Response& res) {
  Caller c = Authenticate(req);
  if (c.kind != Caller::kUser) return Unauthenticated(res);
  // The path segment may be something other than a number: "abc" gives nullopt and so a 403, not a
  // 404.
  auto id = ParseCount(req.matches[1]);
  if (!id || *id != c.userId) return Refuse(res, 403, "Unauthorized");
  json user = UserJson(*id);
  if (user.is_null()) return Refuse(res, 404, kUserNotFound);
  Send(res, 200, user);
}

void Backend::Login(const httplib::Request& req, httplib::Response& res) {
  auto body = JsonBody(req);
  if (!body) return Refuse(res, 400, "Invalid request body.");
  std::string email = Trim(Str(*body, "email"));
  std::string password = Str(*body, "password");
  std::string deviceId = Trim(Str(*body, "device_id"));
  std::string deviceName = Str(*body, "device_name");

  Stmt st(db_->Raw(), "SELECT id, password_hash, status FROM users WHERE email = ?");
  st.Bind(1, email);
  bool found = st.Step();
  // Hash even for unknown addresses so timing does not tell which exist.
  static const std::string dummy = HashPassword("not-a-password");
  // VerifyPassword has to stay first in this chain. With found in front, the short-circuit would
  // skip the hashing for unknown addresses and undo the purpose of the dummy hash.
  bool ok = VerifyPassword(password, found ? st.Text(1) : dummy) && found && !password.empty();
  if (!ok) return Refuse(res, 401, kInvalidLogin);
  int64_t userId = st.Int(0);
  // Comes after the password check, so only someone who knows the password learns that the account
  // is disabled. Zero is the enabled status.
  if (st.Int(2) != 0) return Refuse(res, 403, "Your account has been disabled.");

  // A login without a device ID is neither counted against the limit nor recorded.
  if (!deviceId.empty()) {
    Stmt known(db_->Raw(), "SELECT 1 FROM user_devices WHERE user_id = ? AND device_id = ?");
    known.Bind(1, userId);
    known.Bind(2, deviceId);
    if (!known.Step()) {
      Stmt count(db_->Raw(), "SELECT COUNT(*) FROM user_devices WHERE user_id = ?");
      count.Bind(1, userId);
      count.Step();
      // Applies to new devices only. With a limit of 3 and three rows stored, a fourth ID is
      // refused while the three known ones can still sign in.
      if (count.Int(0) >= opts_.maxDevicesPerUser) return Refuse(res, 403, kMaxDevices);
    }
    // A known device hits the primary key of user and device, so its row gets the new name and
    // login time and the count stays the same.
    db_->Run(
        "INSERT INTO user_devices VALUES (?, ?, ?, ?) ON CONFLICT(user_id, device_id) "
        "DO UPDATE SET device_name = excluded.device_name, last_login = excluded.last_login",
        {userId, deviceId, deviceName, Now()});
  }
  // Issued after the last refusal, so a rejected login leaves no token behind.
  std::string token = IssueToken(userId);
  Send(res, 200,
       json{{"type", "success"},
            {"text", "Login successful"},
            {"token", token},
            {"user", UserJson(userId)}});
}

void Backend::Register(const httplib::Request& req, httplib::Response& res) {
  auto body = JsonBody(req);
  if (!body) return Refuse(res, 400, "Invalid request body.");
  std::string name = Trim(Str(*body, "name"));
  std::string email = Trim(Str(*body, "email"));
  std::string password = Str(*body, "password");
  std::string confirmation = Str(*body, "password_confirmation");
  std::string deviceId = Trim(Str(*body, "device_id"));

  // Problems are collected instead of returned one by one, so a single reply can name them all.
  // With one entry the text is a string, with more it is a list.
  std::vector<std::string> errors;
  if (name.empty()) errors.emplace_back("The name field is required.");
  if (email.empty()) {
    errors.emplace_back("The email field is required.");
  } else if (!ValidEmail(email)) {
    errors.emplace_back(kEmailInvalid);
  } else {
    // The lock held by the route keeps this check and the insert below together. The UNIQUE column
    // still guards the table itself.
    Stmt taken(db_->Raw(), "SELECT 1 FROM users WHERE email = ?");
    taken.Bind(1, email);
    if (taken.Step()) errors.emplace_back(kEmailTaken);
  }
  if (password.empty()) {
    errors.emplace_back("The password field is required.");
  } else if (password.size() < 6) {
    errors.emplace_back(kPasswordShort);
  }
  // A confirmation that was not sent reads as empty and so counts as a mismatch.
  if (password != confirmation) errors.emplace_back(kPasswordMismatch);
  if (!errors.empty()) return Refuse(res, 422, Messages(errors));

  db_->Run(
      "INSERT INTO users (name, email, password_hash, status, created_at) VALUES (?, ?, ?, 0, ?)",
      {name, email, HashPassword(password), Now()});
  // Must be read before the device insert below, which would change the last inserted ID.
  int64_t userId = db_->LastInsertId();
  // A new account has no devices yet, so neither the limit nor a conflict on the key needs
  // handling here.
  if (!deviceId.empty()) {
    db_->Run("INSERT INTO user_devices VALUES (?, ?, ?, ?)",
             {userId, deviceId, Str(*body, "device_name"), Now()});
  }
  std::string token = IssueToken(userId);
  Send(res, 201,
       json{{"type", "success"},
            {"text", "Registration successful"},
            {"token", token},
            {"user", UserJson(userId)}});
}

void Backend::SendOtp(const httplib::Request& req, httplib::Response& res) {
  auto body = JsonBody(req);
  if (!body) return Refuse(res, 400, "Invalid request body.");
  std::string email = Trim(Str(*body, "email"));
  Stmt st(db_->Raw(), "SELECT email FROM users WHERE email = ?");
  st.Bind(1, email);
  if (email.empty() || !st.Step()) return Refuse(res, 200, kUserNotFound);
  std::string stored = st.Text(0);

  std::string code = NewOtp();
  // The address is the primary key, so a new request replaces the earlier code, which stops
  // working, and sets the attempts back to 0.
  db_->Run("INSERT OR REPLACE INTO otps VALUES (?, ?, ?, 0)",
           {stored, Sha256Hex(code), Now() + opts_.otpLifetimeSeconds});
  // No mail leaves this tool: the code goes to the outbox file, or to the log when there is none.
  if (!opts_.outboxPath.empty()) {
    std::ofstream out(opts_.outboxPath, std::ios::app);
    out << stored << " " << code << "\n";
    // A file that could not be opened is noticed here too, because the stream stays in its failed
    // state. The client then gets a 500 instead of a success message.
    if (!out) throw std::runtime_error("cannot write outbox");
  } else {
    LogLine("otp for " + stored + ": " + code);
  }
  Send(res, 200, json{{"type", "success"}, {"text", "OTP sent successfully"}});
}

void Backend::ResetPassword(const httplib::Request& req, httplib::Response& res) {
  auto body = JsonBody(req);
  if (!body) return Refuse(res, 400, "Invalid request body.");
  std::string email = Trim(Str(*body, "email"));
  std::string otp = Trim(Str(*body, "otp"));
  std::string password = Str(*body, "password");
  std::string confirmation = Str(*body, "password_confirmation");

  Stmt user(db_->Raw(), "SELECT id FROM users WHERE email = ?");
  user.Bind(1, email);
  if (email.empty() || !user.Step()) return Refuse(res, 200, kUserNotFound);
  int64_t userId = user.Int(0);

  Stmt st(db_->Raw(), "SELECT code_hash, expires_at, attempts FROM otps WHERE email = ?");
  st.Bind(1, email);
  // Step() must succeed before the columns are read, so it comes first. A code made at 1000 with a
  // lifetime of 600 still works at 1600 and fails at 1601. With a limit of 5 attempts, the fifth
  // wrong code is the last one compared.
  if (!st.Step() || st.Int(1) < Now() || st.Int(2) >= opts_.otpMaxAttempts)
    return Refuse(res, 200, kBadOtp);
  // The hashes are compared, since the code itself is not stored. A wrong code uses up one attempt
  // and gets the same message as an expired one.
  if (!ConstantTimeEquals(Sha256Hex(otp), st.Text(0))) {
    db_->Run("UPDATE otps SET attempts = attempts + 1 WHERE email = ?", {email});
    return Refuse(res, 200, kBadOtp);
  }
  // Checked after the code and before it is deleted, so a user whose new password is refused can
  // try again with the same code at no cost in attempts.
  std::vector<std::string> errors;
  if (password.size() < 6) errors.emplace_back(kPasswordShort);
  if (password != confirmation) errors.emplace_back(kPasswordMismatch);
  // Replies with status 200 carry one message as text; the app shows it as is.
  if (!errors.empty()) return Refuse(res, 200, errors.front());

  db_->Run("UPDATE users SET password_hash = ? WHERE id = ?", {HashPassword(password), userId});
  // Makes the code good for one successful reset.
  db_->Run("DELETE FROM otps WHERE email = ?", {email});
  // A reset password ends every session signed in with the old one.
  db_->Run("DELETE FROM tokens WHERE user_id = ?", {userId});
  Send(res, 200, json{{"type", "success"}, {"text", "Password reset successfully"}});
}

void Backend::ProfileUpdate(const httplib::Request& req, httplib::Response& res) {
  Caller c = Authenticate(req);
  if (c.kind != Caller::kUser) return Unauthenticated(res);
  auto body = JsonBody(req);
  if (!body) return Refuse(res, 400, "Invalid request body.");
  auto uid = ParseCount(Str(*body, "user_id"));
  if (!uid || *uid != c.userId) return Refuse(res, 403, "Unauthorized");
  std::string name = Trim(Str(*body, "name"));
  std::string email = Trim(Str(*body, "email"));
  std::string password = Str(*body, "password");
  std::string confirmation = Str(*body, "password_confirmation");

  std::vector<std::string> errors;
  if (!email.empty()) {
    if (!ValidEmail(email)) {
      errors.emplace_back(kEmailInvalid);
    } else {
      // Leaves out the caller's own row, so sending the current address again, or just changing
      // its case, is not reported as taken.
      Stmt taken(db_->Raw(), "SELECT 1 FROM users WHERE email = ? AND id <> ?");
      taken.Bind(1, email);
      taken.Bind(2, c.userId);
      if (taken.Step()) errors.emplace_back(kEmailTaken);
    }
  }
  // An empty password means no change and skips the length check. A confirmation sent without a
  // password still fails the comparison below.
  if (!password.empty() && password.size() < 6) errors.emplace_back(kPasswordShort);
  if (password != confirmation) errors.emplace_back(kPasswordMismatch);
  // All checks come before the first update, so a refused request changes nothing. The order of
  // the checks decides which message is shown.
  if (!errors.empty()) return Refuse(res, 200, errors.front());

  // Empty fields keep their current values.
  if (!name.empty()) db_->Run("UPDATE users SET name = ? WHERE id = ?", {name, c.userId});
  if (!email.empty()) db_->Run("UPDATE users SET email = ? WHERE id = ?", {email, c.userId});
  if (!password.empty())
    db_->Run("UPDATE users SET password_hash = ? WHERE id = ?", {HashPassword(password), c.userId});
  // UserJson reads the row again after the updates, so the reply shows the stored values,
  // including the fields that were left alone.
  Send(res, 200,
       json{{"type", "success"},
            {"text", "Profile Updated Successfully"},
            {"user", UserJson(c.userId)}});
}

void Backend::DeviceReport(const httplib::Request& req, httplib::Response& res) {
  std::string deviceId = Trim(Field(req, "device_id").value_or(""));
  if (deviceId.empty()) return Refuse(res, 422, "The device id field is required.");
  // A field that was not sent is stored as NULL, and one sent empty as an empty string, which
  // keeps the two apart in the reports.
  auto opt = [&](const char* name) -> DbValue {
    auto v = Field(req, name);
    return v ? DbValue(*v) : DbValue(nullptr);
  };
  // Works without a login, and user_id is stored as the client sent it. Reports are appended, so
  // one device can have many rows.
  db_->Run(
      "INSERT INTO device_reports (device_id, device_name, os_version, platform, language, "
      "user_id, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {deviceId, opt("device_name"), opt("os_version"), opt("platform"), opt("language"),
       opt("user_id"), Now()});
  Send(res, 200, json{{"type", "success"}});
}

void Backend::Popups(const httplib::Request& req, httplib::Response& res) {
  // Expanded per request, so links in the stored popups follow the host that each client used.
  Send(res, 200, WithBase(Document("popups", json::array()), req));
}

void Backend::RecommendApps(const httplib::Request& req, httplib::Response& res) {
  Send(res, 200, WithBase(Document("recommend_apps", json::array()), req));
}

void Backend::AppVersion(const httplib::Request& req, httplib::Response& res) {
  std::string platform = req.get_param_value("platform");
  json versions = Document("app_version", json::object());
  // Runs before the mode is looked at, so an unknown platform gets its own message even in mode
  // "none".
  if (platform.empty() || !versions.contains(platform)) return Refuse(res, 404, "Unknown platform");
  json record = WithBase(versions[platform], req);
  if (opts_.appVersionMode == "none") return Refuse(res, 404, "No version published");
  // In mode "seed" the record keeps its stored force_update. Otherwise "forced" gives true and
  // "optional" gives false; the stored document does not change.
  if (record.is_object() && opts_.appVersionMode != "seed")
    record["force_update"] = opts_.appVersionMode == "forced";
  Send(res, 200, record);
}

void Backend::SampleVideoFile(const httplib::Request&, httplib::Response& res) {
  res.set_content(sampleVideo_, "video/x-msvideo");
}

void Backend::IpDetails(const httplib::Request& req, httplib::Response& res) {
  json table = Document("ip_details", json::object());
  // An entry for the client's exact address wins, then the one named "default", then an empty
  // object.
  json d = table.contains(req.remote_addr) ? table[req.remote_addr]
                                           : table.value("default", json::object());
  if (!d.is_object()) d = json::object();
  // Set after the lookup, so the real address and a success status replace whatever the stored
  // entry has under these keys.
  d["query"] = req.remote_addr;
  d["status"] = "success";
  Send(res, 200, d);
}

void Backend::Download(const httplib::Request&, httplib::Response& res) {
  std::string page =
      "<!doctype html><meta charset=utf-8><title>Download</title><h1>Velmora VPN for Windows</h1>"
      "<p>This is the reference backend's placeholder download page.</p>";
  // The type names the charset, as the page's own meta tag does. The page is fixed text and needs
  // neither a login nor the database.
  res.set_content(page, "text/html; charset=utf-8");
}

void Backend::Terms(const httplib::Request&, httplib::Response& res) {
  std::string page =
      "<!doctype html><meta charset=utf-8><title>Terms</title><h1>Terms and conditions</h1>"
      "<p>This is the reference backend's placeholder terms page.</p>";
  res.set_content(page, "text/html; charset=utf-8");
}

}  // namespace backend
