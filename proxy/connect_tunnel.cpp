#include "proxy/connect_tunnel.h"

#include "proxy/command_dispatch.h"

void OpenTunnel(TCommand& command) {
    command.PerformReply = false;
}
