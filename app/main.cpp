#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("fenwarden"));
    QCoreApplication::setApplicationName(QStringLiteral("ardenvue"));
    // The window arrives with the application shell; until then the build only proves the libraries link.
    QTextStream(stdout) << "Velmora: the libraries are built; the viewer has no window yet.\n";
    return 0;
}
