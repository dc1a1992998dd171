#include "proxy/request_relay.h"

#include "proxy/command_dispatch.h"

void RelayRequest(TCommand& command) {
    command.PerformReply = false;
}
