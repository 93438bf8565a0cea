"""The one error of project preparation: a clear line for the user."""


class PrepareError(Exception):
    """Input the preparation cannot work with.

    The message is one line naming the file or option, the item and what
    was expected; the command prints it and ends with status 1.
    """
