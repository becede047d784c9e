#pragma once
// The administration side of the data resources: user programs, the program interpreter,
// network set-up, configuration editing and services. Its rows are in the route table
// (DataRoutes.cpp); this file holds what those rows need beside their functions.
//
// initAdministration() and doneAdministration() run on the main thread (start-up before the
// listener opens, shutdown after it has closed and the dispatcher is gone): they create and
// delete the script runner, the two network configuration runners, whose processes live on the
// main thread, and the script gate. The settings below are read with configValue at each call,
// from the HTTP layer's request threads or the script gate's workers.

#include "ConfigHandler.h"
#include "ServiceHandler.h"
#include "WlanConfig.h"

#include <QString>

void initAdministration();
void doneAdministration();

// "Tavisto/programpath", default "/home/valdrimo/programs".
QString programFolder();
// "NetworkManager/eth0": the wired connection's keyfile.
QString ethKeyfile();
// The reload command of the configuration editor.
ConfigTreeSettings configTree();
// The service scripts.
ServiceScripts serviceScripts();
// The WLAN files.
WlanFiles wlanFiles();
