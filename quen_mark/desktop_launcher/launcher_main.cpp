// The program file OVPlotweaveImageGateway: always the desktop launcher; it reads no arguments.

#include "quen_mark/desktop_launcher/gateway_main.hpp"

int main() { return quen_mark::launcher_main(quen_mark::system_host()); }
