/*
 * Shows the image version panel under the QApplication it needs and returns 0 once the user closes
 * the box.
 */
#include "VersionPanel.h"

#include "zel/valdrimo/daemons/Log.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    zel::valdrimo::daemons::installMessageHandler();
    showVersionPanel(versionFilePath());
    return 0;
}
