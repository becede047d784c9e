// mculinkwin_shot: the mculink window as the program builds it (the board searched in
// /dev/serial/by-id, the log in /tmp/mculink.log), driven through a technician's round:
// connect, set a motor speed, ask for readings and transmit. Prints "shown" once the
// readings are in, then keeps the window up until it is ended. Run in a sandbox.
#include "ActorView.h"
#include "MainWindow.h"
#include "SensorView.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    MainWindow window;
    window.resize(1180, 860);
    window.show();

    auto* connect = window.findChild<QPushButton*>(QStringLiteral("connectButton"));
    auto* transmit = window.findChild<QPushButton*>(QStringLiteral("transmitButton"));
    auto* readings = window.findChild<SensorView*>(QStringLiteral("sensorView"));
    auto* requests = window.findChild<ActorView*>(QStringLiteral("actorView"));
    connect->click();
    requests->item(0, ActorView::ValueColumn)->setText(QStringLiteral("1200"));
    requests->apply(0, QStringLiteral("1200"));
    requests->item(12, ActorView::ValueColumn)->setText(QStringLiteral("5"));
    requests->apply(12, QStringLiteral("5"));
    transmit->click();
    for (int row = 1; row < SensorView::Rows; ++row) {
        readings->request(row);
    }
    transmit->click();

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (int row : {0, 1, 3, 9, 15, 16, 22}) {
            if (readings->item(row, SensorView::ValueColumn)->text() == QLatin1String("na")) {
                return;
            }
        }
        poll.stop();
        std::printf("shown\n");
        std::fflush(stdout);
    });
    poll.start(50);
    return app.exec();
}
