#pragma once
// The PKCS#11 v2.40 declarations (Debian's p11-kit header), with the entry points
// declared visible: they are all the module exports.
#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop
