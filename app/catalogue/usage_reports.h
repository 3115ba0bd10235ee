#pragma once
// What the connection controller tells the backend about its use, handed to
// it when it is made: a connection started or ended, and the data used so
// far. The backend client implements it; both do nothing while signed out.

#include <QFuture>

class UsageReports {
 public:
  virtual ~UsageReports() = default;
  virtual QFuture<void> updateUserStatus(bool active) = 0;
  virtual QFuture<void> storeDataUage() = 0;
};
