#pragma once
// The one place the app edits OpenVPN text: the catalogue's configuration
// becomes the config.ovpn the core reads.

#include <QString>

class OvpnConfigWriter {
 public:
  // What config.ovpn holds: adjustCiphers, then withAuthFile.
  static QString write(const QString& config, const QString& authFile);
  // CBC ciphers get data-ciphers lines naming them, unless the text has
  // data-ciphers already (only the first CBC cipher found is rewritten).
  static QString adjustCiphers(const QString& config);
  // "auth-user-pass" lines replaced by one naming `authFile` when there are
  // credentials (none added when it is empty).
  static QString withAuthFile(const QString& config, const QString& authFile);
};
