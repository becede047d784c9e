// A program that publishes in one turn of its running event loop and then ends inside that turn
// with std::exit, as a tool does when a later value of its run is refused. It calls flush()
// before the exit unless told "noflush"; then exits 1.
//
//   bus_exit_in_turn <server address> <count> [noflush]

#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("exitinturn"));
    if (argc < 3)
        return 2;
    const int count = std::atoi(argv[2]);
    const bool flush = !(argc > 3 && QByteArray(argv[3]) == "noflush");
    zel::valdrimo::rpc::Client client;
    client.setAddress(QString::fromLocal8Bit(argv[1]));
    QObject::connect(&client, &zel::rpc::Client::is_connected, &client, [&] {
        QTimer::singleShot(0, &client, [&] {
            for (int i = 0; i < count; ++i)
                client.set_gyroscope(i, 0);
            if (flush)
                client.flush(5000);
            std::exit(1);
        });
    });
    QObject::connect(&client, &zel::rpc::Client::is_disconnected, [] { std::exit(3); });
    client.connectToServer(5000);
    return app.exec();
}
