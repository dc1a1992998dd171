// The command routine for CONNECT: a raw two-way tunnel to the target.
#pragma once

struct TCommand;

void OpenTunnel(TCommand& command);
