// The named pipe through which the control panel tells a running host about
// rate and buffer-size changes, and the launch of the control panel.
#pragma once

// Starts the pipe server thread unless it runs; false when it cannot start.
bool StartPipeServer();
// Ends the pipe server thread cooperatively and waits for it (module unload).
void EndPipeServer();
// Handles one message of up to 20 bytes as the pipe server does (also for
// tests that speak for the panel without a pipe).
void HandlePipeMessage(const char* bytes, unsigned long length);
// Brings the control panel to the front, starting it when it does not run.
void LaunchControlPanel();
