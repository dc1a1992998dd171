// The command routine for GET, POST and HEAD: one request, one outbound connection.
#pragma once

#include <cstdint>
#include <string>

struct TCommand;

void RelayRequest(TCommand& command);
