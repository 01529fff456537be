# Writes the text of IN as the C++ array NAME (namespace NAMESPACE) into OUT.
file(READ ${IN} content)
file(WRITE ${OUT} "namespace ${NAMESPACE} {\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"text(${content})text\";\n}\n")
