#pragma once

#include "uPgConnection.h"

namespace velmar {

// The server refused to run a prepared statement as it was prepared (its
// result's columns changed, or its name is gone), before running any of it.
// Its SQLSTATE alone does not say so: a function may raise the same one
// after doing its work, and that statement ran.
class EPgStalePrepared : public EPgError {
 public:
  using EPgError::EPgError;
};

}  // namespace velmar
