// Sentinel errors of the data channel.
#pragma once

#include "core/engine/runtimex/error.h"

namespace engine::datachannel {

// Being inline, each of these variables is one object shared by all the files that include this
// header. With const alone, every such file would get its own copy, because a namespace-scope
// const has internal linkage.
inline const Error ErrImproperlyInitialized = Error::NewError("improperly initialized");
inline const Error ErrBadKey = Error::NewError("bad key");
inline const Error ErrCannotEncrypt = Error::NewError("cannot encrypt");
inline const Error ErrCannotDecrypt = Error::NewError("cannot decrypt");
inline const Error ErrUnsupportedMode = Error::NewError("unsupported mode");
inline const Error ErrInvalidKeySize = Error::NewError("invalid key size");
inline const Error ErrUnsupportedCipher = Error::NewError("unsupported cipher");
inline const Error ErrTooShort = Error::NewError("too short");
inline const Error ErrCannotDecode = Error::NewError("cannot decode");
inline const Error ErrBadHMAC = Error::NewError("bad hmac");
inline const Error ErrBadInput = Error::NewError("bad input");
inline const Error ErrBadCompression = Error::NewError("bad compression");
inline const Error ErrReplayAttack = Error::NewError("replay attack");
// The text leaves out that the key is the remote one, so a message built from it alone doesn't say
// which side's key expired.
inline const Error ErrExpiredRemoteKey = Error::NewError("key is expired");
inline const Error ErrPadding = Error::NewError("padding error");

}  // namespace engine::datachannel
