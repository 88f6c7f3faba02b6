// A Qt window for the digest's reader: a button, a text field, and a
// password field whose accessible interface says it is a password text yet
// hands out its real text to whoever asks, so that only the reader's own
// care keeps the text out of the digest. Prints "ready <window id>" once
// shown; quits on end of input.

#include <unistd.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

// Its own class name, which the accessibility factory knows it by from the
// first query on (some come from inside the constructor, before any name
// could be set).
class SecretLineEdit : public QLineEdit {
  Q_OBJECT
 public:
  using QLineEdit::QLineEdit;
};

namespace {

class RevealingPassword final : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit RevealingPassword(QLineEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText), edit_(edit) {}

  QAccessible::State state() const override {
    auto s = QAccessibleWidget::state();
    s.passwordEdit = true;
    s.editable = true;
    return s;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return "PIN";
    if (t == QAccessible::Value) return edit_->text();
    return QAccessibleWidget::text(t);
  }
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  // The text interface, all of it the real text.
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return edit_->text().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(edit_->text().size()); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return 0; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = 0;
    *end = characterCount();
    return {};
  }

 private:
  QLineEdit* edit_;
};

QAccessibleInterface* factory(const QString& class_name, QObject* object) {
  if (class_name == "SecretLineEdit" && object != nullptr)
    return new RevealingPassword(static_cast<QLineEdit*>(object));
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  QAccessible::installFactory(factory);
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle("digest window");
  auto* central = new QWidget;
  window.setCentralWidget(central);
  auto* layout = new QVBoxLayout(central);
  auto* button = new QPushButton("Send");
  auto* subject = new QLineEdit("visible text");
  subject->setAccessibleName("Subject");
  auto* secret = new SecretLineEdit("hunter2-secret");
  layout->addWidget(button);
  layout->addWidget(subject);
  layout->addWidget(secret);
  window.resize(400, 200);
  window.move(100, 100);
  window.show();
  window.activateWindow();
  QTimer::singleShot(200, [&] {
    std::printf("ready %llu\n", static_cast<unsigned long long>(window.winId()));
    std::fflush(stdout);
  });
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[64];
    if (read(0, buf, sizeof buf) <= 0) app.quit();
  });
  return app.exec();
}

#include "ax_window_main.moc"
