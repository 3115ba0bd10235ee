/*
 * Drives the backend as a client would, over real HTTP on a loopback port, and checks status
 * codes, reply texts and the state later calls see. A fixture gives every test that uses it a
 * fresh seeded database, an outbox file and a clock the test can move, then serves from a second
 * thread. One-time codes travel from the backend through the outbox file back into the test, and
 * tokens from a login reply into later bearer headers. Tests of options, password hashing, seeds
 * and TLS stand outside the fixture and build only what they need. Within a test the requests
 * share one database, so their order often matters.
 */
#include "tools/backend/backend.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/backend/secrets.h"

namespace backend {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The random part of the name gives each call its own directory, so tests running at the same time
// do not share a database or outbox. The caller removes it.
fs::path TempDir() {
  auto dir = fs::temp_directory_path() / ("velmora-backend-" + NewToken().substr(0, 12));
  fs::create_directories(dir);
  return dir;
}

// A running backend on a free loopback port with its own database and outbox.
class BackendFixture : public ::testing::Test {
 protected:
  // Derived fixtures override this and call Start once with their own options. They must not call
  // this version as well, since Start would then run twice on the same server and thread.
  void SetUp() override { Start(Options{}); }

  // Overwrites the database path, seed path, outbox path and clock in opts; the other options
  // reach the backend as the caller set them. A failed ASSERT here, when reached from SetUp, makes
  // gtest skip the test body but still run TearDown.
  void Start(Options opts) {
    dir_ = TempDir();
    opts.dbPath = (dir_ / "backend.db").string();
    opts.seedPath = VELMORA_BACKEND_SEED;
    opts.outboxPath = (dir_ / "outbox.txt").string();
    opts.now = [this] { return now_.load(); };
    backend_ = std::make_unique<Backend>(opts);
    backend_->Mount(server_);
    // Binding happens before the thread starts, so the port number is known here and the client
    // below can be built with it. Only the blocking accept loop moves to the other thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_connection_timeout(5);
    client_->set_read_timeout(10);
  }

  void TearDown() override {
    // stop() makes listen_after_bind return, which lets the join finish. The thread must be joined
    // before the members are destroyed, because destroying a joinable std::thread ends the
    // process. It is not joinable when Start failed before creating it.
    server_.stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(dir_, ec);
  }

  static httplib::Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  httplib::Result PostJson(const std::string& path, const json& body,
                           const httplib::Headers& h = {}) {
    return client_->Post(path.c_str(), h, body.dump(), "application/json");
  }

  // Returns JSON null when there was no reply. Text that is not JSON gives a discarded value
  // instead of an exception, because the last argument to parse turns exceptions off.
  json Body(const httplib::Result& r) {
    EXPECT_TRUE(r) << "no reply";
    if (!r) return nullptr;
    return json::parse(r->body, nullptr, false);
  }

  // Signs in the seeded demo user; returns {token, user id}.
  std::pair<std::string, int64_t> SignIn(const std::string& email = "demo@velmora.test",
                                         const std::string& password = "demo-password",
                                         const std::string& device = "dev-1") {
    auto r = PostJson("/api/login", {{"email", email},
                                     {"password", password},
                                     {"device_id", device},
                                     {"device_name", "laptop"}});
    // Non-fatal checks are used because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. The explicit return below keeps a missing reply from
    // being dereferenced.
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    json j = Body(r);
    // A reply without a token yields an empty string, which is what callers test for with
    // first.empty().
    return {j.value("token", ""), j["user"].value("id", int64_t{0})};
  }

  // Codes are appended to the outbox, so the last line belongs to the newest request. For "a@b
  // 123456" the last space is at index 3 and the substring from 4 is "123456". With no lines,
  // rfind gives npos, adding 1 wraps to 0, and the result is empty.
  std::string LastOtp() {
    std::ifstream in(dir_ / "outbox.txt");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.substr(last.rfind(' ') + 1);
  }

  fs::path dir_;
  // Atomic because the clock callback can run on server threads while a test moves the time
  // forward. It counts seconds, the unit Options::now asks for.
  std::atomic<int64_t> now_{1'800'000'000};
  httplib::Server server_;
  std::unique_ptr<Backend> backend_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(BackendFixture, PublicDocumentsAnswer) {
  struct Case {
    const char* path;
    int status;
    std::function<void(const json&)> check;
  };
  // The table is built inside the test because some checks capture this to read port_, which is
  // known only once the server is bound.
  const Case cases[] = {
      {"/api/server/all", 200,
       [](const json& j) {
         // Inside a lambda a failed ASSERT leaves only the lambda. That is enough to protect the
         // indexing below it, and the loop goes on to the next path.
         ASSERT_TRUE(j.is_array());
         EXPECT_EQ(j.size(), 8u);
         EXPECT_EQ(j[0]["country_code"], "JP");
         EXPECT_NE(j[0]["server_address"].get<std::string>().find("client"), std::string::npos);
       }},
      {"/api/setting-data", 200,
       [this](const json& j) {
         EXPECT_EQ(j["name"], "VelmoraVPN");
         EXPECT_EQ(j["terms_condition"],
                   "http://127.0.0.1:" + std::to_string(port_) + "/terms-and-condition");
       }},
      {"/api/psiphon-config", 200, [](const json& j) { EXPECT_EQ(j["enabled"], true); }},
      {"/api/popups", 200,
       [this](const json& j) {
         ASSERT_TRUE(j.is_array());
         ASSERT_EQ(j.size(), 3u);
         // Every layout and frequency, with and without a video on this server.
         EXPECT_EQ(j[0]["video"], nullptr);
         EXPECT_EQ(j[1]["layout"], "wrap");
         EXPECT_EQ(j[1]["video"],
                   "http://127.0.0.1:" + std::to_string(port_) + "/media/notice-sample.avi");
         EXPECT_EQ(j[2]["layout"], "side");
         EXPECT_EQ(j[0]["frequency"], "once");
         EXPECT_EQ(j[1]["frequency"], "daily");
         EXPECT_EQ(j[2]["frequency"], "always");
       }},
      {"/api/recommend-apps", 200, [](const json& j) { EXPECT_TRUE(j.is_array()); }},
      {"/api/app-version?platform=windows", 200,
       [this](const json& j) {
         EXPECT_EQ(j["version"], "0.2.0");
         EXPECT_EQ(j["download_url"], "http://127.0.0.1:" + std::to_string(port_) + "/download");
         EXPECT_EQ(j["force_update"], false);
       }},
      {"/api/app-version?platform=beos", 404,
       [](const json& j) { EXPECT_EQ(j["text"], "Unknown platform"); }},
      {"/api/ip-details", 200,
       [](const json& j) {
         EXPECT_EQ(j["query"], "127.0.0.1");
         EXPECT_EQ(j["isp"], "Loopback network");
       }},
      {"/api/nowhere", 404, [](const json& j) { EXPECT_EQ(j["type"], "error"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Signed-out apps send an empty bearer token; that is not a wrong token.
    auto r = client_->Get(c.path, Bearer(""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Runs even when the status did not match, so a wrong reply shows both its status and its
    // content in the failure output.
    c.check(Body(r));
  }
}

TEST_F(BackendFixture, ChatPagesAreHtmlAndTheUnavailableOneRecovers) {
  for (const char* path :
       {"/customer-service", "/customer-service/faq", "/customer-service/hours"}) {
    SCOPED_TRACE(path);
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find("<title>"), std::string::npos);
  }
  // The page fails on the first request and recovers on the second. The test relies on the
  // fixture's new backend, where nothing has asked for this page yet; an earlier request to it in
  // this test would use up the 503.
  auto first = client_->Get("/customer-service/unavailable");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  auto second = client_->Get("/customer-service/unavailable");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->body.find("Velmora support"), std::string::npos);
}

TEST_F(BackendFixture, SampleAppPicturesArePngsOfTheirSize) {
  struct Case {
    const char* path;
    uint32_t width, height;
  };
  const Case cases[] = {{"/media/apps/news-logo.png", 128, 128},
                        {"/media/apps/news-3.png", 360, 640}};
  // Reads four bytes, most significant first, as PNG stores its integers. The casts to unsigned
  // char matter where char is signed: the byte 128 would otherwise turn negative. A height of 640
  // is stored as 0, 0, 2, 128, which gives 2 * 256 + 128.
  auto be32 = [](const std::string& s, size_t at) {
    return static_cast<uint32_t>(
        static_cast<unsigned char>(s[at]) << 24 | static_cast<unsigned char>(s[at + 1]) << 16 |
        static_cast<unsigned char>(s[at + 2]) << 8 | static_cast<unsigned char>(s[at + 3]));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client_->Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    // The 8-byte signature is followed by the header chunk's 4-byte length and 4-byte type, so the
    // width is at offset 16 and the height at 20. Reading both touches bytes up to 23, hence the
    // size check first.
    ASSERT_GT(r->body.size(), 24u);
    EXPECT_EQ(r->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(be32(r->body, 16), c.width);
    EXPECT_EQ(be32(r->body, 20), c.height);
  }
  // Near misses of valid names: a picture number of 0, a capital letter, and a path that climbs
  // out of the directory. All must get 404.
  for (const char* path :
       {"/media/apps/news-0.png", "/media/apps/News-logo.png", "/media/apps/../seed.json"}) {
    SCOPED_TRACE(path);
    auto r = client_->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
}

TEST_F(BackendFixture, WrongTokenRefused) {
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {{"GET", "/api/server/all"}, {"GET", "/api/setting-data"},
                        {"GET", "/api/users/1"},    {"POST", "/api/user-active"},
                        {"POST", "/api/save-data"}, {"POST", "/api/profile-update"}};
  // One token is a short fixed string, the other comes from NewToken but was never issued to a
  // user. Neither may count as signed out: the first two paths answer an empty token with 200, yet
  // a wrong token gets 401 there.
  for (const auto& token : {std::string("deadbeef"), NewToken()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      // The POST body leaves out fields such as "active" and "data_use". Expecting 401 rather than
      // 422 pins down that the token is checked before the fields.
      auto r = std::string(c.method) == "GET"
                   ? client_->Get(c.path, Bearer(token))
                   : client_->Post(c.path, Bearer(token), R"({"user_id":"1"})", "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
    }
  }
  // The user calls need a token at all.
  auto r = client_->Get("/api/users/1", Bearer(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(BackendFixture, LoginRepliesAndRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* text;
  };
  // A wrong password and an unknown address share one status and text, so the reply does not tell
  // whether an account exists. A disabled account is refused with 403 even though its password is
  // right.
  const Case cases[] = {
      {"good",
       json{{"email", "demo@velmora.test"}, {"password", "demo-password"}, {"device_id", "a"}}
           .dump(),
       200, "Login successful"},
      {"email case ignored",
       json{{"email", "DEMO@velmora.test"}, {"password", "demo-password"}}.dump(), 200,
       "Login successful"},
      {"wrong password", json{{"email", "demo@velmora.test"}, {"password", "nope"}}.dump(), 401,
       "Invalid Email or Password"},
      {"unknown email", json{{"email", "who@velmora.test"}, {"password", "demo-password"}}.dump(),
       401, "Invalid Email or Password"},
      {"empty password", json{{"email", "demo@velmora.test"}, {"password", ""}}.dump(), 401,
       "Invalid Email or Password"},
      {"disabled account",
       json{{"email", "disabled@velmora.test"}, {"password", "demo-password"}}.dump(), 403,
       "Your account has been disabled."},
      {"not json", "email=demo", 400, "Invalid request body."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the text as it stands instead of using PostJson, which would encode the "not json"
    // case into a valid JSON string.
    auto r = client_->Post("/api/login", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    json j = Body(r);
    EXPECT_EQ(j["text"], c.text);
    if (c.status == 200) {
      EXPECT_EQ(j["token"].get<std::string>().size(), 64u);
      EXPECT_EQ(j["user"]["email"], "demo@velmora.test");
      EXPECT_EQ(j["user"]["status"], 0);
      EXPECT_EQ(j["user"]["data_use"], 1048576);
      EXPECT_FALSE(j["user"].contains("password_hash"));
    } else {
      EXPECT_FALSE(j.contains("token"));
    }
  }
}

TEST_F(BackendFixture, DeviceLimitCountsDistinctDevices) {
  // The default limit of three is filled by d1 to d3; SignIn itself expects 200 for each. The
  // fourth device is then refused although the password is right.
  for (const char* d : {"d1", "d2", "d3"}) SignIn("demo@velmora.test", "demo-password", d);
  auto r = PostJson(
      "/api/login",
      {{"email", "demo@velmora.test"}, {"password", "demo-password"}, {"device_id", "d4"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(Body(r)["text"], "You have reached the maximum allowed device logins");
  // A device already known still signs in.
  EXPECT_FALSE(SignIn("demo@velmora.test", "demo-password", "d2").first.empty());
}

TEST_F(BackendFixture, RegisterValidatesAndCreates) {
  // Starts from a valid registration and replaces only the keys in over, so a case fails for the
  // reason it names. A short password has to be overridden together with its confirmation, or the
  // mismatch would be reported too.
  auto body = [](json over) {
    json b = {{"name", "New"},         {"email", "new@velmora.test"},
              {"password", "secret1"}, {"password_confirmation", "secret1"},
              {"device_id", "x"},      {"device_name", "pc"},
              {"reffer_code", nullptr}};
    b.update(over);
    return b;
  };
  struct Case {
    const char* name;
    json body;
    int status;
    // JSON rather than a string, because the reply holds a plain string for one error and an array
    // for several.
    json text;
  };
  // The order matters. The mismatch and short cases use the same new address as "created", so the
  // 201 also shows that refused requests left no account behind. "created twice" needs the account
  // made just before it.
  const Case cases[] = {
      {"taken", body({{"email", "demo@velmora.test"}}), 422, "The email has already been taken."},
      {"invalid email", body({{"email", "not-an-email"}}), 422,
       "The email field must be a valid email address."},
      {"mismatch", body({{"password_confirmation", "other11"}}), 422,
       "The password field confirmation does not match."},
      {"several", body({{"email", "DEMO@velmora.test"}, {"password_confirmation", "x"}}), 422,
       json::array({"The email has already been taken.",
                    "The password field confirmation does not match."})},
      {"short", body({{"password", "abc"}, {"password_confirmation", "abc"}}), 422,
       "The password field must be at least 6 characters."},
      {"created", body(json::object()), 201, "Registration successful"},
      {"created twice", body(json::object()), 422, "The email has already been taken."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PostJson("/api/register", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    json j = Body(r);
    EXPECT_EQ(j["text"], c.text);
    if (c.status == 201) {
      EXPECT_EQ(j["user"]["name"], "New");
      EXPECT_EQ(j["user"]["status"], 0);
      // The new token works at once.
      auto u =
          client_->Get(("/api/users/" + std::to_string(j["user"]["id"].get<int64_t>())).c_str(),
                       Bearer(j["token"]));
      ASSERT_TRUE(u);
      EXPECT_EQ(u->status, 200);
    }
  }
  EXPECT_FALSE(SignIn("new@velmora.test", "secret1", "x").first.empty());
}

TEST_F(BackendFixture, UsageReportsAndUserRefresh) {
  auto [token, id] = SignIn();
  std::string sid = std::to_string(id);
  // Usage reports go out as multipart form fields, unlike the JSON bodies of the sign-in calls.
  // Each item is name, content, file name and content type; the last two stay blank for plain
  // fields.
  auto form = [&](const char* path, httplib::MultipartFormDataItems items) {
    return client_->Post(path, Bearer(token), items);
  };
  struct Case {
    const char* name;
    const char* path;
    httplib::MultipartFormDataItems items;
    int status;
  };
  // The refused cases follow the accepted one of their kind, so the read after the loop also
  // proves they changed nothing.
  const Case cases[] = {
      {"active", "/api/user-active", {{"user_id", sid, "", ""}, {"active", "1", "", ""}}, 200},
      {"active bad value",
       "/api/user-active",
       {{"user_id", sid, "", ""}, {"active", "yes", "", ""}},
       422},
      {"active for someone else",
       "/api/user-active",
       {{"user_id", "999", "", ""}, {"active", "1", "", ""}},
       403},
      {"save",
       "/api/save-data",
       {{"user_id", sid, "", ""},
        {"data_use", "5000000", "", ""},
        {"time_duration", "7200", "", ""}},
       200},
      {"save not a number",
       "/api/save-data",
       {{"user_id", sid, "", ""}, {"data_use", "-5", "", ""}, {"time_duration", "1", "", ""}},
       422},
      {"save for someone else",
       "/api/save-data",
       {{"user_id", "2", "", ""}, {"data_use", "1", "", ""}, {"time_duration", "1", "", ""}},
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = form(c.path, c.items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) EXPECT_EQ(Body(r)["type"], "success");
  }
  auto r = client_->Get(("/api/users/" + sid).c_str(), Bearer(token));
  ASSERT_TRUE(r);
  json u = Body(r);
  // A report replaces the stored total instead of adding to it: the demo user starts at 1048576,
  // and the result is 5000000, not 6048576.
  EXPECT_EQ(u["data_use"], 5000000);
  EXPECT_EQ(u["time_duration"], 7200);
  EXPECT_EQ(u["active"], 1);
  // The token is valid but belongs to another user, so the answer is 403 and not 401.
  auto other = client_->Get("/api/users/2", Bearer(token));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
}

TEST_F(BackendFixture, PasswordRecoveryWithOneTimeCode) {
  auto [oldToken, id] = SignIn();
  auto send = PostJson("/api/forget-password-get-otp", {{"email", "demo@velmora.test"}});
  ASSERT_TRUE(send);
  EXPECT_EQ(Body(send)["type"], "success");
  std::string code = LastOtp();
  ASSERT_EQ(code.size(), 6u);
  // Picks a guess that is certain to differ from the real code, even if that code happens to be
  // all zeros.
  std::string wrong = code == "000000" ? "111111" : "000000";

  auto reset = [&](const std::string& otp, const std::string& pw, const std::string& conf) {
    return Body(PostJson("/api/forget-password-update", {{"email", "demo@velmora.test"},
                                                         {"otp", otp},
                                                         {"password", pw},
                                                         {"password_confirmation", conf}}));
  };
  // These two failures must not use up the code, because the next call succeeds with it. One wrong
  // guess stays under the default limit of five, and a confirmation mismatch does not spend the
  // code.
  EXPECT_EQ(reset(wrong, "brand-new", "brand-new")["text"], "Invalid or expired OTP");
  EXPECT_EQ(reset(code, "brand-new", "other")["text"],
            "The password field confirmation does not match.");
  json ok = reset(code, "brand-new", "brand-new");
  EXPECT_EQ(ok["type"], "success");
  EXPECT_EQ(ok["text"], "Password reset successfully");
  // The code is spent, the old sessions are gone, and only the new password works.
  EXPECT_EQ(reset(code, "again-new", "again-new")["text"], "Invalid or expired OTP");
  auto stale = client_->Get(("/api/users/" + std::to_string(id)).c_str(), Bearer(oldToken));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
  EXPECT_FALSE(SignIn("demo@velmora.test", "brand-new").first.empty());

  auto unknown = Body(PostJson("/api/forget-password-get-otp", {{"email", "nobody@velmora.test"}}));
  EXPECT_EQ(unknown["type"], "error");
  EXPECT_EQ(unknown["text"], "User Not Found!");
}

TEST_F(BackendFixture, OneTimeCodeExpiresAndLocksAfterGuesses) {
  auto reset = [&](const std::string& otp) {
    return Body(PostJson("/api/forget-password-update", {{"email", "demo@velmora.test"},
                                                         {"otp", otp},
                                                         {"password", "brand-new"},
                                                         {"password_confirmation", "brand-new"}}));
  };
  PostJson("/api/forget-password-get-otp", {{"email", "demo@velmora.test"}});
  std::string code = LastOtp();
  // One second past the default lifetime of 600, counted from when the code was requested, since
  // the test clock stands still otherwise.
  now_ += 601;
  EXPECT_EQ(reset(code)["text"], "Invalid or expired OTP");

  PostJson("/api/forget-password-get-otp", {{"email", "demo@velmora.test"}});
  code = LastOtp();
  std::string wrong = code == "000000" ? "111111" : "000000";
  // Five wrong guesses reach the default otpMaxAttempts, after which even the right code is
  // refused. The code was requested after the clock moved, so its age cannot be the cause.
  for (int i = 0; i < 5; ++i) reset(wrong);
  EXPECT_EQ(reset(code)["text"], "Invalid or expired OTP");
}

TEST_F(BackendFixture, ProfileUpdate) {
  auto [token, id] = SignIn();
  // The base body is a valid update that carries blank phone and password fields; the first call
  // below shows that these are accepted. Each later call overrides just the fields it is about.
  auto update = [&](json over) {
    json b = {{"user_id", std::to_string(id)},
              {"email", "demo@velmora.test"},
              {"phone", ""},
              {"password", ""},
              {"password_confirmation", ""},
              {"name", "Renamed"}};
    b.update(over);
    return PostJson("/api/profile-update", b, Bearer(token));
  };
  // Creates the account that owns the address the "already taken" check below tries to move to.
  PostJson("/api/register", {{"name", "B"},
                             {"email", "b@velmora.test"},
                             {"password", "secret1"},
                             {"password_confirmation", "secret1"}});

  auto ok = update(json::object());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Body(ok)["user"]["name"], "Renamed");
  EXPECT_EQ(Body(update({{"email", "b@velmora.test"}}))["text"],
            "The email has already been taken.");
  EXPECT_EQ(Body(update({{"password", "abcdef"}, {"password_confirmation", "abcdeg"}}))["text"],
            "The password field confirmation does not match.");
  auto other = update({{"user_id", "999"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);

  EXPECT_EQ(Body(update({{"password", "changed1"}, {"password_confirmation", "changed1"}}))["type"],
            "success");
  EXPECT_FALSE(SignIn("demo@velmora.test", "changed1").first.empty());
}

TEST_F(BackendFixture, DeviceReport) {
  // httplib sends Params as a URL-encoded form. The report carries no token, and device_id is the
  // field whose absence is checked: without it the reply is 422.
  httplib::Params fields{{"device_id", "abc"},
                         {"device_name", "pc"},
                         {"os_version", "Debian"},
                         {"platform", "linux"},
                         {"language", "en"}};
  auto r = client_->Post("/api/device/report", {{"Accept", "application/json"}}, fields);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto missing = client_->Post("/api/device/report", httplib::Params{{"device_name", "pc"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
}

class OverrideFixture : public BackendFixture {
 protected:
  // Replaces the base SetUp instead of extending it, so the server starts once, with these
  // options. The override password is not set, which the test below depends on.
  void SetUp() override {
    Options o;
    o.ovpnConfigOverride = "client\nremote 10.0.0.1 1194\n";
    o.ovpnUsernameOverride = "tester";
    Start(o);
  }
};

TEST_F(OverrideFixture, CatalogueServesTheGivenConfiguration) {
  json servers = Body(client_->Get("/api/server/all"));
  ASSERT_TRUE(servers.is_array());
  for (const auto& s : servers) {
    EXPECT_EQ(s["server_address"], "client\nremote 10.0.0.1 1194\n");
    EXPECT_EQ(s["username"], "tester");
    // No password override was given, so the entries keep their own password while the
    // configuration and user name are replaced.
    EXPECT_EQ(s["password"], "vpnpass");
  }
}

TEST_F(BackendFixture, ServesTheSampleVideo) {
  auto r = client_->Get("/media/notice-sample.avi");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "video/x-msvideo");
  ASSERT_GT(r->body.size(), 1000000u);
  EXPECT_EQ(r->body.substr(0, 4), "RIFF");
  EXPECT_EQ(r->body.substr(8, 4), "AVI ");
  // The RIFF size covers the whole file.
  const auto* b = reinterpret_cast<const unsigned char*>(r->body.data());
  // RIFF stores its size at offset 4, least significant byte first, and leaves out the 8 bytes of
  // tag and size. A file of 1000008 bytes would store 1000000, as the bytes 40 42 0F 00 in hex.
  // The cast on b[7] keeps the top shift and the comparison unsigned.
  EXPECT_EQ(b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24, r->body.size() - 8);
  // Players ask for ranges.
  auto part = client_->Get("/media/notice-sample.avi", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "RIFF");
}

// WithParamInterface supplies GetParam, so each mode runs as a separate test with its own server
// started in that mode.
class AppVersionFixture : public BackendFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    Options o;
    o.appVersionMode = GetParam();
    Start(o);
  }
};

TEST_P(AppVersionFixture, AnswersByMode) {
  const std::string mode = GetParam();
  auto r = client_->Get("/api/app-version?platform=windows");
  ASSERT_TRUE(r);
  if (mode == "none") {
    EXPECT_EQ(r->status, 404);
    return;
  }
  EXPECT_EQ(r->status, 200);
  json j = Body(r);
  EXPECT_EQ(j["version"], "0.2.0");
  // False is expected for both "seed" and "optional", because the seeded record itself does not
  // force the update; only "forced" turns it on.
  EXPECT_EQ(j["force_update"], mode == "forced");
}

// Lists the modes the header documents. A new mode needs an entry here, and an expectation above
// if it answers differently.
INSTANTIATE_TEST_SUITE_P(Modes, AppVersionFixture,
                         ::testing::Values("seed", "none", "optional", "forced"));

TEST(BackendOptions, UnknownAppVersionModeIsAnError) {
  Options o;
  o.appVersionMode = "sometimes";
  // The constructor itself must throw, so no server or seed is needed; the default database path
  // keeps it in memory.
  EXPECT_THROW(Backend{o}, std::runtime_error);
}

TEST(BackendSecrets, PasswordHash) {
  std::string h = HashPassword("pa55word");
  EXPECT_EQ(h.rfind("scrypt$", 0), 0u);
  EXPECT_NE(h, HashPassword("pa55word"));  // salted
  EXPECT_TRUE(VerifyPassword("pa55word", h));
  // A changed last letter, no password at all and a trailing space: the comparison must be exact
  // and must not trim.
  for (const std::string& bad :
       {std::string("pa55wore"), std::string(""), std::string("pa55word ")}) {
    EXPECT_FALSE(VerifyPassword(bad, h)) << bad;
  }
  // Damaged hashes must give false, not an exception: no text, no separators, a last digit that is
  // not hex, a first number one past the largest 32-bit unsigned value, and another scheme's name.
  for (const std::string& damaged :
       {std::string(""), std::string("plain"), h.substr(0, h.size() - 1) + "g",
        std::string("scrypt$4294967296$8$1$00$00"), std::string("bcrypt$1$2$3$4$5")}) {
    EXPECT_FALSE(VerifyPassword("pa55word", damaged)) << damaged;
  }
}

TEST(BackendSeed, UnreadableSeedIsAnError) {
  auto dir = TempDir();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the backend reads it.
  std::ofstream(dir / "bad.json") << "[1,2";
  for (const auto& seed : {(dir / "missing.json").string(), (dir / "bad.json").string()}) {
    Options o;
    o.seedPath = seed;
    // Expects the base exception type, so the test does not depend on the missing file and the
    // broken JSON failing with the same class.
    EXPECT_THROW(Backend{o}, std::exception) << seed;
  }
  fs::remove_all(dir);
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
void MakeCertificate(const fs::path& cert, const fs::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_NE(pkey, nullptr);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The validity starts a minute in the past, so small clock differences do not make the
  // certificate count as not yet valid, and ends an hour ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as issuer makes the certificate self-signed. The name pointer belongs to the
  // certificate and is not freed separately.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // Clients that connect by IP address match it against this extension, so the address has to
  // appear here as an IP entry. X509_add_ext stores a copy, which is why ext is freed afterwards.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers all the fields set above; changing one later
  // would invalidate it.
  X509_sign(x, pkey, EVP_sha256());
  FILE* f = fopen(cert.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(key.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST(BackendTls, ServesOverHttpsWithAVerifiedCertificate) {
  auto dir = TempDir();
  MakeCertificate(dir / "cert.pem", dir / "key.pem");
  Options o;
  o.seedPath = VELMORA_BACKEND_SEED;
  // Mount receives the server through its base type, so this flag is what makes the backend write
  // https addresses. It does not turn on encryption; the SSLServer does that.
  o.tls = true;
  Backend be(o);
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  be.Mount(server);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });

  httplib::SSLClient client("127.0.0.1", port);
  // A self-signed certificate is its own issuer, so trusting that one file is enough to verify the
  // server.
  client.set_ca_cert_path((dir / "cert.pem").c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(10);
  auto r = client.Get("/api/setting-data");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  // The port is chosen after the backend was built, so the address in the document has to be
  // filled in when the request arrives.
  EXPECT_EQ(json::parse(r->body)["terms_condition"],
            "https://127.0.0.1:" + std::to_string(port) + "/terms-and-condition");

  // A client that does not trust the certificate gets no answer.
  httplib::SSLClient untrusting("127.0.0.1", port);
  untrusting.enable_server_certificate_verification(true);
  // The key file contains no certificate, so this client has nothing to trust and the handshake
  // fails. Get then returns a result without a response, which converts to false.
  untrusting.set_ca_cert_path((dir / "key.pem").c_str());
  EXPECT_FALSE(untrusting.Get("/api/setting-data"));

  // The thread uses the local server by reference, so it must be stopped and joined before the
  // function returns.
  server.stop();
  t.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace backend
