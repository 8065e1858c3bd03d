#pragma once
// The vault: the record, its sealed file and the durable write every stored file goes through.
#include "vault/durable.hpp"
#include "vault/envelope.hpp"
#include "vault/record.hpp"
