// What the update engine tells the program when an update has been confirmed. The application
// object implements it; the engine finds it through the toolkit's application instance unless
// it was given another target.
#pragma once

class IUpdateDone
{
public:
    virtual void OnUpdateDone() = 0;

protected:
    ~IUpdateDone() = default;
};
