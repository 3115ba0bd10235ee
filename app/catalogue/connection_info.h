#pragma once
// What the backend client needs of the connection, handed to it when it is
// made: whether the selected server may change, the running tunnel's local
// proxy, and where to put the server the catalogue chose. The connection
// controller implements it; tests pass a stand-in.

#include <QString>

class Vpn;

class ConnectionInfo {
 public:
  virtual ~ConnectionInfo() = default;
  // No tunnel running or starting: the catalogue may choose the server.
  virtual bool idle() const = 0;
  // The running tunnel's local proxy ("127.0.0.1:port"), else empty.
  virtual QString tunnelProxy() const = 0;
  // The catalogue chose `server` (already stored as the preference).
  virtual void setSelectedServer(const Vpn& server) = 0;
};
