#pragma once
// Where the backend lives. The host is a build-time setting (CMake cache
// VELMORA_HOST_URL); for development the API base can be pointed elsewhere
// with the environment variable VELMORA_API_BASE or the command-line option
// --api-base <address> (e.g. http://127.0.0.1:8080 for tools/backend).

#include <QString>

class Config {
 public:
  // "https://" and the host, no trailing slash (or the development override).
  static QString hostUrl();
  // hostUrl + "/api/"; every backend path is appended to it.
  static QString apiUrl();
  static QString termsCondition();
  static QString appName();
  // The customer-service chat page used when the settings do not name one.
  static QString defaultCustomerServiceUrl();
  // The IP-geolocation service: a plain GET answering a JSON object with
  // the keys of IPDetails. The environment's VELMORA_IP_DETAILS_URL, else the
  // build setting of that name, else the backend's own "ip-details" (HTTPS
  // like every backend call; it answers for the address it sees).
  static QString ipDetailsUrl();

  // Tests and tools: set (or, with an empty text, drop) the override.
  static void setHostOverride(const QString& base);

 private:
  static QString _override();
};
