#include "VersionPanel.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    showVersionPanel(versionFilePath());
    return 0;
}
