#pragma once

#include <QMargins>
#include <QString>

class QDialog;
class QVBoxLayout;

namespace app::standalone::ui {

// The look both modal dialogs share: a frameless, translucent dialog whose only child is one
// rounded panel (named for its style sheet) with a vertical layout of the given margins and
// spacing, which is returned. Return presses the default button whichever button holds the focus.
QVBoxLayout* setUpPanelDialog(QDialog* dialog, const QString& title, const QString& panelName, const QMargins& margins,
                              int spacing, const QString& styleSheet);

} // namespace app::standalone::ui
