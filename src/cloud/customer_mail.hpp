#pragma once
// The customer-mail job's own state, shared by every clone of the application state; the
// record itself is on the state's floor (state/customer_mail_runtime.hpp).
#include "state/customer_mail_runtime.hpp"
