// A Qt window holding one focused line edit, in password mode unless told
// otherwise, for the focus check of remote keys. It prints "ready <window
// id>" once the field has the focus, and answers stdin commands:
// "text" (prints "text <its text>"), "plain" (normal echo mode), "quit".
//
//   tavix_test_password_field [plain]

#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLineEdit edit;
  const bool plain = argc > 1 && std::string(argv[1]) == "plain";
  edit.setEchoMode(plain ? QLineEdit::Normal : QLineEdit::Password);
  edit.setWindowTitle("password field");
  edit.resize(300, 40);
  edit.move(200, 600);
  edit.show();
  edit.activateWindow();
  edit.setFocus();
  QTimer ready;
  QObject::connect(&ready, &QTimer::timeout, [&] {
    if (!edit.hasFocus()) return;
    ready.stop();
    std::printf("ready %llu\n", static_cast<unsigned long long>(edit.winId()));
    std::fflush(stdout);
  });
  ready.start(50);
  QSocketNotifier input(0, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "text") std::printf("text %s\n", edit.text().toStdString().c_str());
      else if (line == "plain") {
        edit.setEchoMode(QLineEdit::Normal);
        std::printf("ok plain\n");
      } else if (line == "quit") app.quit();
      std::fflush(stdout);
    }
  });
  return app.exec();
}
