#include "qt/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/kept_texts.h"

namespace picupload::ui {

namespace {

// Keys whose repeats only move through a list, as in the port chooser.
bool IsNavigation(int key) {
  switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
      return true;
    default:
      return false;
  }
}

// A key held down since before a box appeared repeats into it, and its default button takes the
// repeats: the box would close unread, and a held Enter would answer Yes to the bootloader
// question. While the box runs, only a key pressed anew answers it; the arrows and page keys
// still repeat, to move through the chooser's list.
class HeldKeyGuard final : public QObject {
 public:
  explicit HeldKeyGuard(QWidget& box) : box_(box) { qApp->installEventFilter(this); }
  ~HeldKeyGuard() override { qApp->removeEventFilter(this); }
  HeldKeyGuard(const HeldKeyGuard&) = delete;
  HeldKeyGuard& operator=(const HeldKeyGuard&) = delete;

  bool eventFilter(QObject* target, QEvent* event) override {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
      return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!key->isAutoRepeat() || IsNavigation(key->key())) return false;
    const auto* widget = qobject_cast<QWidget*>(target);
    return widget != nullptr && (widget == &box_ || box_.isAncestorOf(widget));
  }

 private:
  QWidget& box_;
};

int Run(QDialog& box) {
  const HeldKeyGuard guard(box);
  return box.exec();
}

}  // namespace

std::optional<QString> QtDialogs::OpenHexFile(QWidget* parent, const QString& initialDir) {
  const QString dir = QDir(initialDir).exists() ? initialDir : QString();
  const QString file = QFileDialog::getOpenFileName(
      parent, QString(), dir,
      QString::fromUtf8(kept::kHexFileType) + QStringLiteral(" (") +
          QString::fromUtf8(kept::kHexFilePattern) + QStringLiteral(")"));
  if (file.isEmpty()) return std::nullopt;
  return QDir::toNativeSeparators(file);
}

void QtDialogs::ShowMessage(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), text, QMessageBox::Ok,
                  parent);
  Run(box);
}

bool QtDialogs::Confirm(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(kept::kConfirmTitle), text,
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::Yes);
  // Enter takes the default; Esc and the close button answer No.
  box.setEscapeButton(QMessageBox::No);
  return Run(box) == QMessageBox::Yes;
}

void QtDialogs::ShowError(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kApplicationTitle), text,
                  QMessageBox::Ok, parent);
  Run(box);
}

std::optional<int> QtDialogs::ChoosePort(QWidget* parent, const QString& caption,
                                         const QStringList& rows, int selected) {
  QDialog dialog(parent);
  dialog.setWindowTitle(QString::fromUtf8(window::kPortChooserTitle));
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(caption, &dialog);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(label);
  auto* list = new QListWidget(&dialog);
  list->addItems(rows);
  list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth() + 24);
  layout->addWidget(list);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  layout->addWidget(buttons);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
  QObject::connect(list, &QListWidget::currentRowChanged, ok,
                   [ok](int row) { ok->setEnabled(row >= 0); });
  ok->setEnabled(false);
  if (!rows.isEmpty()) list->setCurrentRow(selected >= 0 && selected < rows.size() ? selected : 0);
  if (Run(dialog) != QDialog::Accepted || list->currentRow() < 0) return std::nullopt;
  return list->currentRow();
}

}  // namespace picupload::ui
