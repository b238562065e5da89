#include "platform/quillnet/environmentproxy.h"
#include "platform/support/logging.h"

#include <QDebug>
#include <QHostAddress>
#include <QUrl>

namespace Qn {

namespace {

// The lower-case name first. HTTP_PROXY is not read: a CGI program gets it from a request header.
QString variable(const char *name, const char *upperName)
{
    QString value = qEnvironmentVariable(name).trimmed();
    if (value.isEmpty() && upperName)
        value = qEnvironmentVariable(upperName).trimmed();
    return value;
}

// "host:port", "http://user:password@host:port" or "socks5://host": a proxy Qt can speak to, else
// none (with a warning: the user asked for one).
QNetworkProxy proxyOf(const QString &value, const char *name)
{
    if (value.isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const QUrl url(value.contains(QLatin1String("://")) ? value : QStringLiteral("http://") + value);
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type = QNetworkProxy::NoProxy;
    if (scheme == QLatin1String("http"))
        type = QNetworkProxy::HttpProxy;
    else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h"))
        type = QNetworkProxy::Socks5Proxy;
    if (type == QNetworkProxy::NoProxy || !url.isValid() || url.host().isEmpty()) {
        qCWarning(lcClient) << "Ignoring the proxy" << name << "of the environment: not an HTTP or SOCKS5 proxy";
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    // curl's default port.
    return QNetworkProxy(type, url.host(), quint16(url.port(1080)), url.userName(), url.password());
}

} // namespace

EnvironmentProxyFactory::EnvironmentProxyFactory()
{
    const QString all = variable("all_proxy", "ALL_PROXY");
    const QString http = variable("http_proxy", nullptr);
    const QString https = variable("https_proxy", "HTTPS_PROXY");
    mHttp = proxyOf(http.isEmpty() ? all : http, http.isEmpty() ? "all_proxy" : "http_proxy");
    mHttps = proxyOf(https.isEmpty() ? all : https, https.isEmpty() ? "all_proxy" : "https_proxy");
    for (const QString &entry : variable("no_proxy", "NO_PROXY").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString host = entry.trimmed().toLower();
        if (host.startsWith(QLatin1String("*.")))
            host.remove(0, 1);
        if (host.startsWith(QLatin1Char('.')))
            host.remove(0, 1);
        if (!host.isEmpty())
            mNoProxy.append(host);
    }
}

QList<QNetworkProxy> EnvironmentProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    const QString scheme = query.protocolTag().toLower();
    const QNetworkProxy &proxy = scheme == QLatin1String("https") ? mHttps : mHttp;
    if (proxy.type() == QNetworkProxy::NoProxy || query.queryType() == QNetworkProxyQuery::TcpServer
        || bypasses(query.peerHostName().toLower()))
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return {proxy};
}

void EnvironmentProxyFactory::install()
{
    QNetworkProxyFactory::setApplicationProxyFactory(new EnvironmentProxyFactory);
}

bool EnvironmentProxyFactory::bypasses(const QString &host) const
{
    const QHostAddress address(host);
    for (const QString &entry : mNoProxy) {
        if (entry == QLatin1String("*") || entry == host)
            return true;
        // A domain covers its subdomains; an address, the network it is written with ("10.0.0.0/8").
        if (address.isNull() ? host.endsWith(QLatin1Char('.') + entry)
                             : address.isInSubnet(QHostAddress::parseSubnet(entry)))
            return true;
    }
    return false;
}

} // namespace Qn
