#include "Parlune/intelligence/ContextFolderPanel.h"

#include "Parlune/intelligence/NotesTexts.h"

#include <QFileDialog>
#include <QStandardPaths>

namespace parlune::intelligence {

namespace {

QString qt(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

std::optional<std::string> chooseContextFolder()
{
    QFileDialog panel(nullptr, qt(texts::addContextTitle),
                      QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly, true);
    panel.setAcceptMode(QFileDialog::AcceptOpen);
    panel.setLabelText(QFileDialog::Accept, qt(texts::addContextButton));
    // The panel has no message line of its own; the explanation goes where the file name would.
    panel.setLabelText(QFileDialog::FileName, qt(texts::addContextMessage));
    panel.setModal(true);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return std::nullopt;
    return panel.selectedFiles().front().toStdString();
}

} // namespace parlune::intelligence
