#pragma once

#include <QString>
#include <stdexcept>

// The error kinds the services throw where a caller must tell them apart. The
// exception text is the message alone.
namespace zib {

class ServiceError : public std::runtime_error {
public:
    explicit ServiceError(const QString& message)
        : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// An operation called in a state that does not allow it.
class StateError : public ServiceError {
    using ServiceError::ServiceError;
};

// Stored or received text that does not have the expected form.
class FormatError : public ServiceError {
    using ServiceError::ServiceError;
};

// A stored value of another type than expected.
class TypeError : public ServiceError {
    using ServiceError::ServiceError;
};

// An operation this platform does not support.
class UnsupportedError : public ServiceError {
    using ServiceError::ServiceError;
};

// An argument outside its allowed range; name names the argument.
class ArgumentError : public ServiceError {
public:
    ArgumentError(QString name, const QString& message, qint64 invalidValue)
        : ServiceError(message)
        , name(std::move(name))
        , invalidValue(invalidValue) {}
    QString name;
    qint64 invalidValue;
};

// The text of any caught exception.
QString errorText(const std::exception_ptr& error);

} // namespace zib
