#pragma once
// The administration side of the data dispatcher: user programs, the program interpreter,
// network set-up, configuration editing and services, wired into the dispatcher's rows.
//
// initAdministration() and doneAdministration() run on the main thread (start-up before the
// listener opens, shutdown after it has closed and the dispatcher is gone): they create and
// delete the script runner and the two network configuration runners, whose processes live on
// the main thread. wireAdministration() fills the dispatcher's administration rows; the row
// functions read their settings with configValue at each request and run on the HTTP worker
// threads; before init and after done they refuse (empty result, false).

class DataHandler;

void initAdministration();
void doneAdministration();
void wireAdministration(DataHandler& dispatcher);
